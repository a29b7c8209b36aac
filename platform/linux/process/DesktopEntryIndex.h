#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform_core/PosixFiles.h"
#include "process/DesktopEntry.h"

namespace linuxhost {

// A desktop entry, with the path of the program it names once every link is resolved (the file
// the kernel executes); empty when it names none.
struct IndexedDesktopEntry {
  DesktopEntry entry;
  std::string programPath;
};

// The desktop entries of the system's application folders, by program and by desktop file ID.
//
// Only entries no one but root could have written count: the .desktop file and every folder
// above it are root's and writable by no one else (a user's own folders, ~/.local/share
// included, are never read: any user could claim any ID there). An ID found in more than one
// folder is the first folder's, as the Desktop Entry Specification has it. An entry whose
// program is a launcher or an interpreter (isLauncherProgram: `sh -c`, `flatpak run`, `python3
// x.py`) names no program, and a program that more than one entry starts is named by none of
// them.
//
// Built when made and never read per flow: a lookup costs one non-blocking read of an inotify
// descriptor that watches the folders, and the index is built again when they changed (or the
// kernel dropped events), and at the latest when it is older than `maximumAge` (links such as
// the alternatives system's change outside the folders).
class DesktopEntryIndex {
 public:
  struct Options {
    // In order of precedence.
    std::vector<std::string> folders = {"/usr/local/share/applications", "/usr/share/applications",
                                        "/var/lib/flatpak/exports/share/applications",
                                        "/var/lib/snapd/desktop/applications"};
    // Where a program named without a folder is looked for.
    std::vector<std::string> searchPath = {"/usr/local/sbin", "/usr/local/bin",  "/usr/sbin",
                                           "/usr/bin",        "/sbin",           "/bin",
                                           "/usr/games",      "/usr/local/games"};
    std::chrono::seconds maximumAge{60};
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  };
  static constexpr std::size_t kMaximumEntries = 20000;
  static constexpr std::size_t kMaximumFileBytes = 256 * 1024;

  explicit DesktopEntryIndex(Options options);
  DesktopEntryIndex() : DesktopEntryIndex(Options{}) {}

  // The one entry that starts the program at this resolved path.
  [[nodiscard]] std::optional<DesktopEntry> entryForProgram(const std::string& programPath)
      EXCLUDES(mutex_);
  [[nodiscard]] std::optional<DesktopEntry> entryWithId(const std::string& id) EXCLUDES(mutex_);
  [[nodiscard]] std::vector<IndexedDesktopEntry> entries() EXCLUDES(mutex_);
  // How many times the index was built.
  [[nodiscard]] std::size_t builds() const EXCLUDES(mutex_);
  // The file a program named in an Exec line is, every link resolved: an absolute path, or a name
  // found on the search path; empty when there is none.
  [[nodiscard]] std::string resolvedProgram(const std::string& program) const;
  // The same, once the index is current: what was looked up in it stays so while this is.
  [[nodiscard]] std::size_t currentBuild() EXCLUDES(mutex_);

 private:
  void refreshIfChanged() REQUIRES(mutex_);
  void build() REQUIRES(mutex_);
  void watch(const std::string& folder) REQUIRES(mutex_);
  // The file an entry's program names it by; empty for a launcher or an interpreter.
  [[nodiscard]] std::string namedProgram(const std::string& program) const;

  const Options options_;
  mutable platform::Mutex mutex_;
  std::optional<platform::posix::Descriptor> changes_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point builtAt_ GUARDED_BY(mutex_);
  std::size_t builds_ GUARDED_BY(mutex_) = 0;
  std::vector<IndexedDesktopEntry> entries_ GUARDED_BY(mutex_);
  // Indices into entries_; several for a program more than one entry starts.
  std::unordered_map<std::string, std::vector<std::size_t>> byProgram_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::size_t> byId_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
