#include "forkgate_linux/GroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

constexpr mode_t kBaseMode = 0755;
constexpr mode_t kContainerMode = 0750;

// A directory this call makes gets exactly `mode`, whatever the umask; one that exists is kept.
bool makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return ::chmod(path.c_str(), mode) == 0;
  return errno == EEXIST;
}

}  // namespace

platform::Expected<void> prepareGroupContainer(const std::string& path, const HostUser& hostUser) {
  if (!makeDirectory(platform::posix::directoryOf(path), kBaseMode) ||
      !makeDirectory(path, kContainerMode)) {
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
  if (status.st_uid != 0 || status.st_gid != hostUser.gid) {
    if (::fchown(directory.get(), 0, hostUser.gid) != 0) return platform::posix::lastError();
  }
  if ((status.st_mode & platform::posix::kModeBits) != kContainerMode) {
    if (::fchmod(directory.get(), kContainerMode) != 0) return platform::posix::lastError();
  }
  return {};
}

}  // namespace linuxhost
