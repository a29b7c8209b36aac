#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform_core/PosixFiles.h"

namespace linuxhost {

// This process's mounts (/proc/self/mountinfo), to find where a file known by its filesystem and
// its path within it (as the kernel capture records it) is in this process's own view. Read when
// made and again once the kernel says the table changed (the file polls for an exceptional
// condition then), so that a lookup costs one poll while nothing is mounted.
class MountTable {
 public:
  explicit MountTable(std::string mountInfoPath = "/proc/self/mountinfo");

  // The paths in this view that lead to `pathInFilesystem` on the filesystem of `device`, through
  // the mounts of that filesystem whose root holds it: the mount whose root is deepest first (a
  // bind mount of a folder of it before the filesystem's own mount), then the shorter path. Each
  // still needs checking: another mount may cover a folder on the way.
  [[nodiscard]] std::vector<std::string> pathsOf(dev_t device, const std::string& pathInFilesystem)
      EXCLUDES(mutex_);

 private:
  struct Mount {
    dev_t device = 0;
    std::string root;        // the folder of the filesystem mounted here
    std::string mountPoint;  // where, in this view
  };
  void readIfChanged() REQUIRES(mutex_);

  const std::string path_;
  platform::Mutex mutex_;
  std::optional<platform::posix::Descriptor> file_ GUARDED_BY(mutex_);
  std::vector<Mount> mounts_ GUARDED_BY(mutex_);
};

// A mountinfo field with its octal escapes (\040 for a space) undone.
[[nodiscard]] std::string unescapedMountField(const std::string& field);

}  // namespace linuxhost
