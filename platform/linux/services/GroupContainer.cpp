#include "forkgate_linux/GroupContainer.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform_core/PosixFiles.h"
#include "services/TrustedDirectory.h"

namespace linuxhost {

namespace {

constexpr mode_t kBaseMode = 0755;
constexpr mode_t kContainerMode = 0750;

}  // namespace

platform::Expected<void> prepareGroupContainer(const std::string& path, const HostUser& hostUser) {
  const std::string base = platform::posix::directoryOf(path);
  const std::string aboveBase = platform::posix::directoryOf(base);
  platform::Expected<platform::posix::Descriptor> above = openTrustedDirectory(aboveBase);
  if (!above) return above.error();
  platform::Expected<MadeDirectory> baseDirectory =
      makeTrustedDirectoryAt(*above, aboveBase, platform::posix::baseNameOf(base), kBaseMode);
  if (!baseDirectory) return baseDirectory.error();
  platform::Expected<MadeDirectory> container = makeTrustedDirectoryAt(
      baseDirectory->descriptor, base, platform::posix::baseNameOf(path), kContainerMode);
  if (!container) return container.error();
  const int directory = container->descriptor.get();
  struct stat status {};
  if (::fstat(directory, &status) != 0) return platform::posix::lastError();
  if (status.st_gid != hostUser.gid && ::fchown(directory, 0, hostUser.gid) != 0) {
    return platform::posix::lastError();
  }
  if ((status.st_mode & platform::posix::kModeBits) != kContainerMode &&
      ::fchmod(directory, kContainerMode) != 0) {
    return platform::posix::lastError();
  }
  return {};
}

}  // namespace linuxhost
