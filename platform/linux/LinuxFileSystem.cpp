#include "forkgate_linux/LinuxFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "RegularFileReading.h"

namespace linuxhost {

namespace {

constexpr mode_t kDefaultFileMode = 0644;

platform::Error lastError() { return platform::posixError(errno); }

// Writes every byte, resuming after short writes and interruptions; false with errno set.
bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

platform::Expected<platform::FileContents> LinuxFileSystem::readFileNoFollow(
    const std::string& path) {
  return readRegularFile(path, FinalLink::refuse, options_.maximumReadBytes);
}

platform::Expected<void> LinuxFileSystem::writeFileAtomically(const std::string& path,
                                                              std::string_view bytes,
                                                              std::uint32_t permissions) {
  std::string temporary = directoryOf(path) + "/." + lastComponentOf(path) + ".XXXXXX";
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return lastError();
  // Every failure from here on takes the temporary file away again.
  const auto discard = [&temporary](int error) -> platform::Expected<void> {
    ::unlink(temporary.c_str());
    return platform::posixError(error);
  };
  if (!writeAll(descriptor, bytes)) {
    const int error = errno;
    ::close(descriptor);
    return discard(error);
  }
  (void)::fchmod(descriptor, static_cast<mode_t>(permissions & 07777));
  if (::close(descriptor) != 0) return discard(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

platform::Expected<void> LinuxFileSystem::writeFileInPlace(const std::string& path,
                                                           std::string_view bytes) {
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
             kDefaultFileMode);
  if (descriptor < 0) return lastError();
  if (!writeAll(descriptor, bytes)) {
    const int error = errno;
    ::close(descriptor);
    return platform::posixError(error);
  }
  if (::close(descriptor) != 0) return lastError();
  return {};
}

platform::Expected<void> LinuxFileSystem::removeItem(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

std::optional<std::string> LinuxFileSystem::containerPath(const std::string& groupIdentifier) {
  if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
      groupIdentifier.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return options_.groupContainersBase + "/" + groupIdentifier;
}

std::uint32_t LinuxFileSystem::hostApplicationUserId() {
  if (options_.hostApplicationUserId) return *options_.hostApplicationUserId;
  struct stat status {};
  if (::stat(options_.groupContainersBase.c_str(), &status) != 0) return 0;
  return status.st_uid;
}

}  // namespace linuxhost
