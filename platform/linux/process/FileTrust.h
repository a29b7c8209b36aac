#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace linuxhost {

// Errors that say nothing about the file itself: the same read may well succeed a moment later
// (descriptors or memory exhausted, a signal), so what failed this way is never remembered.
[[nodiscard]] bool isTransientError(int error);

// `path` with every link and "."/".." resolved (realpath(3)); none when it does not resolve.
[[nodiscard]] std::optional<std::string> realPathOf(const std::string& path);

// One entry looked at: its path and, when it failed, why.
struct TrustCheck {
  std::string path;
  std::string failure;  // empty: only root could have changed it
  friend bool operator==(const TrustCheck&, const TrustCheck&) = default;
};

// What the walk found, every entry it looked at in order, the first failure last.
struct ChainTrust {
  bool trusted = false;
  // The walk stopped at an error that may pass (isTransientError): no answer at all.
  bool transient = false;
  dev_t device = 0;  // of the file, when it was reached
  ino_t inode = 0;
  std::vector<TrustCheck> checks;
};

// What one entry of a path is, as lstat tells it.
struct EntryStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  friend bool operator==(const EntryStamp&, const EntryStamp&) = default;
};

// Every entry from "/" down to `file` (absolute), as it is now; none when one cannot be read. A
// chain found to be root's alone stays so while these are unchanged: only root can replace an
// entry of such a chain or change its owner or mode.
[[nodiscard]] std::optional<std::vector<EntryStamp>> stampsOf(const std::string& file);

// Nothing signs a program here, so a file names an application only where no one but root could
// have put it there: the file and every folder from `top` down to it are root's, writable by no
// group and no other user (a sticky folder such as /tmp is writable by others too), and none of
// them is a symbolic link. The file must be a regular file. `file` lies below `top`, both
// absolute; the walk opens each entry without following a link (O_PATH | O_NOFOLLOW, one step at a
// time from the one above), so what is checked is what the path leads to.
[[nodiscard]] ChainTrust onlyRootCouldChange(const std::string& top, const std::string& file);

}  // namespace linuxhost
