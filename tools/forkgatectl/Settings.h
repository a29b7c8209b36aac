#pragma once

#include <functional>
#include <optional>
#include <string>

#include "forkgate_linux/Registration.h"

namespace forkgatectl {

// Where forkgatectl finds the extension's files, channel and bus. Each has a default (the
// extension's own path), an environment variable and an option; the option wins. The rules file
// and the activity log have no fixed default: they are where the extension keeps them, in the
// registration's shared-files directory (see locateSharedFiles).
struct Settings {
  std::string rulesFile;
  std::string activityLog;
  std::string failuresFile;
  std::string providerSocket;
  std::string registration;
  std::string busAddress;
};

// One setting as the command line, the environment and the help text know it.
struct SettingSource {
  const char* option;               // "--rules-file"
  const char* environmentVariable;  // "FORKGATE_RULES_FILE"
  // The path the system names the file by; for a shared file, its name in /tmp, which the
  // registration's shared-files directory takes the place of.
  const char* defaultValue;
  std::string Settings::*field;
  bool shared = false;
  // What the option takes, as the help text names it.
  const char* valueName = "PATH";
};

// Every setting, in the order the help text lists them.
const SettingSource* settingSources(std::size_t& count);

// The settings from the environment (a variable's value, or none) and the defaults; the shared
// files stay empty without their variable.
Settings settingsFromEnvironment(
    const std::function<std::optional<std::string>(const char*)>& environment);

// Whether a shared file still needs its place from the registration.
[[nodiscard]] bool needsSharedFilesDirectory(const Settings& settings);

// Gives each shared file that no option or variable set its place in the registration's
// sharedFilesDirectory (/var/lib/forkgate/shared without one; "/tmp" keeps the design's names),
// where the extension keeps it.
void locateSharedFiles(Settings& settings, const linuxhost::Registration& registration);

}  // namespace forkgatectl
