#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "forkgate_linux/LinuxBundleReader.h"
#include "platform/Mutex.h"
#include "process/ApplicationIdentity.h"
#include "process/DesktopEntryIndex.h"
#include "process/ExecFacts.h"
#include "process/FileTrust.h"

namespace linuxhost {

// Which application a program is, from the sources a local user cannot forge, tried in order:
//   1. a ".app" bundle holding it (the innermost with an identifier), whose Info.plist, the
//      program file and every folder from the bundle down to the program are root's alone;
//   2. a Flatpak application of the system installation (/var/lib/flatpak/app/ID/...);
//   3. a snap (/snap/NAME/REVISION/...), as "snap.NAME";
//   4. the one desktop entry of the system's folders that starts it (see DesktopEntryIndex): its
//      desktop file ID;
//   5. its absolute path;
// sources 2 to 5 only when the program file and every folder from / down to it are root's and
// writable by no one else. Anything else is untrusted: no identifier.
class ApplicationResolver {
 public:
  ApplicationResolver(LinuxBundleReader& bundles, DesktopEntryIndex& desktopEntries)
      : bundles_(bundles), desktopEntries_(desktopEntries) {}

  // The program at `file`, a path in this process's own view.
  [[nodiscard]] ApplicationIdentity identifyFile(const std::string& file) EXCLUDES(mutex_);

  // A run of the program at `file`, with what voids or backs its claim: a refusal in `facts`, or
  // a program file that is not the file the process runs (device and inode; a bind mount in the
  // process's own mount namespace makes a path lie), leaves it untrusted.
  [[nodiscard]] ApplicationIdentity identifyRun(const std::string& file, const ExecFacts& facts);

  DesktopEntryIndex& desktopEntries() { return desktopEntries_; }

  // Programs kept at once (see identifyFile); the record is emptied when it would grow past this.
  static constexpr std::size_t kMaximumKnown = 4096;

 private:
  // A program named by a source other than a bundle, with its chain as it was before it was
  // judged: the same answer holds while the chain and the desktop index are unchanged, which a
  // look at each entry tells (a bundle's answer also rests on its Info.plist, which the bundle
  // reader keeps by itself).
  struct Known {
    std::vector<EntryStamp> chain;
    std::size_t desktopBuild = 0;
    ApplicationIdentity identity;
  };
  [[nodiscard]] ApplicationIdentity judgeFile(const std::string& file);
  struct Trusted {
    bool trusted = false;
    bool transient = false;
    dev_t device = 0;
    ino_t inode = 0;
  };
  Trusted checkChain(ApplicationIdentity& identity, const std::string& top);
  bool identifyBundle(ApplicationIdentity& identity, Trusted& file);
  std::optional<std::string> holderOf(const std::string& path, ChainTrust& chain);

  LinuxBundleReader& bundles_;
  DesktopEntryIndex& desktopEntries_;
  platform::Mutex mutex_;
  std::unordered_map<std::string, Known> known_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
