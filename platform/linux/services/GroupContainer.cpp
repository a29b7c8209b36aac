#include "forkgate_linux/GroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

constexpr mode_t kBaseMode = 0755;
constexpr mode_t kContainerMode = 0750;
constexpr mode_t kSharedFilesMode = 0755;

// A directory this call makes gets exactly `mode`, whatever the umask; one that exists is kept.
bool makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return ::chmod(path.c_str(), mode) == 0;
  return errno == EEXIST;
}

// `path` made a directory of `owner` and `group` with exactly `mode`, its parent made 0755
// when missing; anything else at the path is refused with ENOTDIR.
platform::Expected<void> prepareSharedDirectory(const std::string& path, uid_t owner, gid_t group,
                                                mode_t mode) {
  if (!makeDirectory(platform::posix::directoryOf(path), kBaseMode) || !makeDirectory(path, mode)) {
    return platform::posix::lastError();
  }
  const platform::posix::Descriptor directory(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.isOpen()) {
    // O_NOFOLLOW fails a link with ELOOP; both it and a file are "not a directory" here.
    return errno == ELOOP ? platform::posixError(ENOTDIR) : platform::posix::lastError();
  }
  struct stat status {};
  if (::fstat(directory.get(), &status) != 0) return platform::posix::lastError();
  if (status.st_uid != owner || status.st_gid != group) {
    if (::fchown(directory.get(), owner, group) != 0) return platform::posix::lastError();
  }
  if ((status.st_mode & platform::posix::kModeBits) != mode) {
    if (::fchmod(directory.get(), mode) != 0) return platform::posix::lastError();
  }
  return {};
}

}  // namespace

platform::Expected<void> prepareGroupContainer(const std::string& path, const HostUser& hostUser) {
  return prepareSharedDirectory(path, 0, hostUser.gid, kContainerMode);
}

platform::Expected<void> prepareSharedFilesDirectory(const std::string& path,
                                                     const HostUser& hostUser) {
  return prepareSharedDirectory(path, hostUser.uid, hostUser.gid, kSharedFilesMode);
}

}  // namespace linuxhost
