#include "forkgate_linux/LinuxFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "forkgate_linux/GroupContainer.h"
#include "platform/Log.h"
#include "platform_core/PosixFiles.h"

namespace linuxhost {

std::string sharedFileLocation(const std::string& path,
                               const std::optional<std::string>& sharedFilesDirectory) {
  // The whole parent directory is compared, so only direct children move: with /run/s as the
  // shared directory, a.txt directly in kTemporaryDirectory becomes /run/s/a.txt.
  if (!sharedFilesDirectory || platform::posix::directoryOf(path) != kTemporaryDirectory) {
    return path;
  }
  return *sharedFilesDirectory + "/" + platform::posix::baseNameOf(path);
}

std::string LinuxFileSystem::located(const std::string& path) const {
  return sharedFileLocation(path, options_.sharedFilesDirectory());
}

platform::Expected<platform::FileContents> LinuxFileSystem::readFileNoFollow(
    const std::string& path) {
  // The path goes on as given, because the callee applies located() itself.
  return readFileNoFollowUpTo(path, options_.maximumReadBytes);
}

platform::Expected<platform::FileContents> LinuxFileSystem::readFileNoFollowUpTo(
    const std::string& path, std::size_t maximumBytes) {
  // A caller can lower the configured limit but not raise it: with 1000 configured, asking for
  // 4000 reads under 1000.
  platform::Expected<platform::posix::OpenedFile> opened =
      platform::posix::readFile(located(path), platform::posix::FinalLink::refuse,
                                std::min(maximumBytes, options_.maximumReadBytes));
  if (!opened) return opened.error();
  return std::move(opened->contents);
}

platform::Expected<void> LinuxFileSystem::writeFileAtomically(const std::string& path,
                                                              std::string_view bytes,
                                                              std::uint32_t permissions) {
  // A file under a name the host application shares (the activity log) tells which
  // applications went where: it is the host user's to read, and no one else's but root's.
  if (platform::posix::directoryOf(path) == kTemporaryDirectory) {
    return platform::posix::writeAtomically(located(path), bytes, permissions & ~077u,
                                            hostApplicationUserId());
  }
  return platform::posix::writeAtomically(located(path), bytes, permissions);
}

platform::Expected<void> LinuxFileSystem::writeFileInPlace(const std::string& path,
                                                           std::string_view bytes) {
  const std::string target = located(path);
  // Without O_TRUNC the old content survives until the checks below have passed. O_NOFOLLOW fails
  // on a symbolic link as the last component, and O_NONBLOCK keeps a FIFO without a reader from
  // blocking the open.
  platform::posix::Descriptor file(::open(target.c_str(),
                                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                          platform::posix::kDefaultFileMode));
  if (!file.isOpen()) return platform::posix::lastError();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return platform::posix::lastError();
  // Someone else's file (or a second name of one) may be open elsewhere: whoever holds it would
  // read what is written and could change it afterwards. It is replaced by a file of our own.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1) {
    file.close();
    return platform::posix::writeAtomically(target, bytes, platform::posix::kDefaultFileMode);
  }
  // The blocks are taken before a byte of the old content goes: on a full disk the write fails
  // with ENOSPC and the old file stays whole, where a truncation first would leave it empty.
  if (!bytes.empty()) {
    // posix_fallocate returns its error instead of setting errno, and rejects a length of 0, hence
    // the check for empty bytes.
    const int reserved = ::posix_fallocate(file.get(), 0, static_cast<off_t>(bytes.size()));
    if (reserved != 0) return platform::posixError(reserved);
  }
  // The reservation can grow the file but not shrink it: writing 40 bytes over 100 leaves 100
  // until this cuts the tail.
  if (::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) {
    return platform::posix::lastError();
  }
  // Neither call above moves the offset, so writing starts at byte 0.
  return platform::posix::writeAllAndClose(std::move(file), bytes);
}

platform::Expected<void> LinuxFileSystem::removeItem(const std::string& path) {
  return platform::posix::removeLink(located(path));
}

std::optional<std::string> groupContainerPath(const std::string& groupContainersBase,
                                              const std::string& groupIdentifier) {
  // The identifier must be a single path component: ".." would name the base's parent, and "a/b" a
  // directory further down.
  if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
      groupIdentifier.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return groupContainersBase + "/" + groupIdentifier;
}

std::optional<std::string> LinuxFileSystem::containerPath(const std::string& groupIdentifier) {
  std::optional<std::string> path =
      groupContainerPath(options_.groupContainersBase, groupIdentifier);
  if (!path) return std::nullopt;
  const platform::Expected<void> prepared = prepareGroupContainer(*path, options_.hostUser());
  if (!prepared) {
    const platform::Logger logger("io.veltrow.Forkgate.Platform", "Files");
    logger.error("Group container %{public}s not available: %{public}s", *path,
                 prepared.error().localizedDescription);
    return std::nullopt;
  }
  return path;
}

std::uint32_t LinuxFileSystem::hostApplicationUserId() { return options_.hostUser().uid; }

}  // namespace linuxhost
