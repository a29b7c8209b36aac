/*
 * Serves file requests through the POSIX helpers, adding the configured read limit and group
 * container base. Reads refuse a symbolic link as the last path component.
 */
#include "forkgate_linux/LinuxFileSystem.h"

#include <sys/stat.h>

#include <utility>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

platform::Expected<platform::FileContents> LinuxFileSystem::readFileNoFollow(
    const std::string& path) {
  platform::Expected<platform::posix::OpenedFile> opened = platform::posix::readFile(
      path, platform::posix::FinalLink::refuse, options_.maximumReadBytes);
  if (!opened) return opened.error();
  return std::move(opened->contents);
}

platform::Expected<void> LinuxFileSystem::writeFileAtomically(const std::string& path,
                                                              std::string_view bytes,
                                                              std::uint32_t permissions) {
  return platform::posix::writeAtomically(path, bytes, permissions);
}

platform::Expected<void> LinuxFileSystem::writeFileInPlace(const std::string& path,
                                                           std::string_view bytes) {
  return platform::posix::writeInPlace(path, bytes);
}

platform::Expected<void> LinuxFileSystem::removeItem(const std::string& path) {
  return platform::posix::removeLink(path);
}

// The identifier must be a single path component, since ".." or "a/b" would name a place other
// than a direct child of the base. With base "/srv/groups", "team.app" gives
// "/srv/groups/team.app"; whether that directory exists is not checked.
std::optional<std::string> LinuxFileSystem::containerPath(const std::string& groupIdentifier) {
  if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
      groupIdentifier.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return options_.groupContainersBase + "/" + groupIdentifier;
}

// A configured id wins; otherwise the owner of the container base directory stands for the host
// application's user, and a failed stat gives 0.
std::uint32_t LinuxFileSystem::hostApplicationUserId() {
  if (options_.hostApplicationUserId) return *options_.hostApplicationUserId;
  struct stat status {};
  if (::stat(options_.groupContainersBase.c_str(), &status) != 0) return 0;
  return status.st_uid;
}

}  // namespace linuxhost
