#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forkgate_linux/ApplicationCatalog.h"
#include "platform/Error.h"

namespace forkgatectl {

// How an APP word of the command line reads.
enum class IdentifierForm {
  dotted,     // com.example.app, org.mozilla.firefox, snap.firefox, python3.11
  path,       // /usr/bin/curl
  word,       // anything else a person may call an application: firefox, Firefox ESR, curl
  impossible  // empty, a control character, too long, a path with empty or dot components
};
[[nodiscard]] IdentifierForm identifierFormOf(std::string_view text);

// What the word is wanted for: a rule or block it creates (the identifier must be one a process
// can have), or one that finds what is already there (rm, unblock, explain).
enum class ApplicationUse { create, find };

// The identifier an APP word stands for, and how a name was read when it was one.
struct NamedApplication {
  std::string identifier;
  std::optional<std::string> displayName;
  // Said before the command's result when the word was looked up: "firefox" is Firefox ESR ...
  std::optional<std::string> note;
};

// The machine's applications as the extension names them, read once, when first needed.
class InstalledApplications {
 public:
  linuxhost::ApplicationCatalog& catalog();
  const std::vector<linuxhost::InstalledApplication>& list();
  // The display name of an application with this identifier, when one is known.
  [[nodiscard]] std::optional<std::string> displayNameOf(const std::string& identifier);

 private:
  std::unique_ptr<linuxhost::ApplicationCatalog> catalog_;
  std::optional<std::vector<linuxhost::InstalledApplication>> list_;
};

// The identifier of an APP word: a dotted identifier as written; an absolute path as written,
// unless it leads to a program the extension knows by another identifier or not at all (for
// `create`); a word looked up among the installed applications by display name, desktop file ID
// or program name, case-insensitively, and else as a program on the system's search path (exact
// matches first; without any, matches of a whole first word: "firefox" for "Firefox ESR").
// One match gives its identifier; several or none are usage errors that say so.
platform::Expected<NamedApplication> applicationNamed(const std::string& word, ApplicationUse use,
                                                      InstalledApplications& applications);

}  // namespace forkgatectl
