#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linuxhost {

class LinuxBundleReader;
class DesktopEntryIndex;
class ApplicationResolver;

// One entry the trust walk or a fact of the process looked at: its path and, when it failed, why
// (empty: it passed).
struct IdentityCheck {
  std::string path;
  std::string failure;
  friend bool operator==(const IdentityCheck&, const IdentityCheck&) = default;
};

// What the extension calls a program, and how it came to that.
struct ProgramIdentity {
  // "bundle", "flatpak", "snap", "desktop-entry", "path" or "untrusted".
  std::string source;
  // None for an untrusted program: no rule matches its flows.
  std::optional<std::string> identifier;
  // The application that holds it, as the flow filter looks it up (a bundle's helper: the
  // outermost bundle).
  std::optional<std::string> holderIdentifier;
  std::optional<std::string> displayName;
  std::string file;
  std::vector<IdentityCheck> checks;
  // A read failed in a way that may pass: no answer, ask again.
  bool transient = false;
};

// An application this machine can identify, as the extension would name its processes.
struct InstalledApplication {
  std::string identifier;
  std::string source;
  std::optional<std::string> displayName;
  // The program, or for a snap its folder.
  std::string executable;
  // The desktop entry that names it, when one does.
  std::optional<std::string> desktopId;
  std::optional<std::string> desktopFile;
};

// A process as the extension names the source of its flows.
struct ProcessIdentification {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string executable;  // where /proc/<pid>/exe leads, empty when unreadable
  ProgramIdentity identity;
  // What its flows carry of their own: the identifier; empty when no source vouches for the
  // program (its flows then follow the process that started it, or carry none).
  std::string signingIdentifier;
};

// The extension's own sources of application identifiers (bundles, Flatpak, snaps, desktop
// entries, trusted paths), asked from outside the extension: which applications the machine has,
// and what a given program or process is known as. Everything comes from the code the extension
// names flows with; the machine's folders are read when this is made.
class ApplicationCatalog {
 public:
  struct Options {
    std::string procRoot = "/proc";
    std::string flatpakApplications = "/var/lib/flatpak/app";
    std::string snaps = "/snap";
  };

  ApplicationCatalog();
  explicit ApplicationCatalog(Options options);
  ~ApplicationCatalog();
  ApplicationCatalog(const ApplicationCatalog&) = delete;
  ApplicationCatalog& operator=(const ApplicationCatalog&) = delete;

  // The applications of the system's desktop entries, of the system's Flatpak installation and
  // the installed snaps, each under the identifier the extension gives its processes, sorted by
  // identifier. Bundles may lie anywhere and are not searched for.
  [[nodiscard]] std::vector<InstalledApplication> installed();

  // The program at this absolute path (links resolved first).
  [[nodiscard]] ProgramIdentity identifyProgram(const std::string& path);

  // The program a word names on the system's search path (as a desktop entry's Exec would find
  // it), links resolved; none when there is none.
  [[nodiscard]] std::optional<std::string> programOnSearchPath(const std::string& name);

  // The process now at `pid`, read from /proc the way the extension reads a flow's process when
  // the kernel's capture has nothing for it; none when there is no such process.
  [[nodiscard]] std::optional<ProcessIdentification> identifyProcess(pid_t pid);

 private:
  const Options options_;
  std::unique_ptr<LinuxBundleReader> bundles_;
  std::unique_ptr<DesktopEntryIndex> desktopEntries_;
  std::unique_ptr<ApplicationResolver> resolver_;
};

}  // namespace linuxhost
