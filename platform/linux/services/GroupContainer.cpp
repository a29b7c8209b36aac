#include "forkgate_linux/GroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "forkgate_linux/LinuxFileSystem.h"
#include "platform_core/PosixFiles.h"
#include "services/TrustedDirectory.h"

namespace linuxhost {

namespace {

constexpr mode_t kBaseMode = 0755;
constexpr mode_t kContainerMode = 0750;
constexpr mode_t kSharedFilesMode = 0755;

// The base folder of `path` (made kBaseMode when missing) in a trusted chain from "/".
platform::Expected<MadeDirectory> trustedBaseOf(const std::string& path) {
  const std::string base = platform::posix::directoryOf(path);
  const std::string aboveBase = platform::posix::directoryOf(base);
  platform::Expected<platform::posix::Descriptor> above = openTrustedDirectory(aboveBase);
  if (!above) return above.error();
  return makeTrustedDirectoryAt(*above, aboveBase, platform::posix::baseNameOf(base), kBaseMode);
}

// Gives the open directory exactly that owner, group and mode.
platform::Expected<void> settle(int directory, uid_t owner, gid_t group, mode_t mode) {
  struct stat status {};
  if (::fstat(directory, &status) != 0) return platform::posix::lastError();
  if ((status.st_uid != owner || status.st_gid != group) &&
      ::fchown(directory, owner, group) != 0) {
    return platform::posix::lastError();
  }
  if ((status.st_mode & platform::posix::kModeBits) != mode && ::fchmod(directory, mode) != 0) {
    return platform::posix::lastError();
  }
  return {};
}

}  // namespace

platform::Expected<void> prepareGroupContainer(const std::string& path, const HostUser& hostUser) {
  platform::Expected<MadeDirectory> base = trustedBaseOf(path);
  if (!base) return base.error();
  platform::Expected<MadeDirectory> container =
      makeTrustedDirectoryAt(base->descriptor, platform::posix::directoryOf(path),
                             platform::posix::baseNameOf(path), kContainerMode);
  if (!container) return container.error();
  return settle(container->descriptor.get(), 0, hostUser.gid, kContainerMode);
}

// The folder is the host user's own, so it is not held to root's ownership; what makes it safe is
// the trusted base above it, which only root can change.
platform::Expected<void> prepareSharedFilesDirectory(const std::string& path,
                                                     const HostUser& hostUser) {
  platform::Expected<MadeDirectory> base = trustedBaseOf(path);
  if (!base) return base.error();
  const std::string name = platform::posix::baseNameOf(path);
  if (::mkdirat(base->descriptor.get(), name.c_str(), kSharedFilesMode) != 0 && errno != EEXIST) {
    return platform::posix::lastError();
  }
  const platform::posix::Descriptor directory(::openat(
      base->descriptor.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.isOpen()) {
    // O_NOFOLLOW fails a link with ELOOP; both it and a file are "not a directory" here.
    return errno == ELOOP ? platform::posixError(ENOTDIR) : platform::posix::lastError();
  }
  return settle(directory.get(), hostUser.uid, hostUser.gid, kSharedFilesMode);
}

std::string sharedFilesDirectoryOf(const Registration& registration,
                                   const std::string& groupContainersBase) {
  return registration.sharedFilesDirectory.value_or(groupContainersBase + "/" +
                                                    kSharedFilesDirectoryName);
}

platform::Expected<std::string> prepareSharedFilesDirectoryOf(
    const Registration& registration, const std::string& groupContainersBase) {
  std::string directory = sharedFilesDirectoryOf(registration, groupContainersBase);
  if (directory == kTemporaryDirectory) return directory;
  // Any other directory is made the host user's at every use, so that no one else can put
  // anything there.
  if (platform::Expected<void> prepared =
          prepareSharedFilesDirectory(directory, registration.hostUser);
      !prepared) {
    return prepared.error();
  }
  return directory;
}

}  // namespace linuxhost
