#include "host/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Log.h"
#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

const platform::Logger& hostLogger() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "ExtensionHost");
  return logger;
}

void logNotTaken(const std::string& path, const platform::Error& error) {
  hostLogger().error("Instance lock %{public}s not taken: %{public}s; this instance exits", path,
                     error.localizedDescription);
}

// The pid a running instance wrote into its lock file, 0 when it cannot be read.
long pidInLockFile(int fd) {
  // Reading one byte less than the zeroed buffer keeps the text terminated for strtol.
  char text[32] = {};
  const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
  if (length <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

// Whether the open file is the one at the path now: a holder that ended cleanly removed the file
// it locked, and a lock on a file no longer at the path excludes no one.
bool isAtPath(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A removal between an open and its lock is one clean stop; more in a row than this is not
// expected of instances started one after another.
constexpr int kOpenAttempts = 8;

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take(const std::string& path) {
  const std::string directory = platform::posix::directoryOf(path);
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    logNotTaken(path, platform::posix::lastError());
    return nullptr;
  }
  // flock needs no more than a descriptor that reads: a lock file anyone may open is a lock
  // anyone may hold, and a restarted instance would exit before it judged a flow. Only this
  // process's user may change the folder or open the file.
  struct stat folder {};
  if (::stat(directory.c_str(), &folder) != 0) {
    logNotTaken(path, platform::posix::lastError());
    return nullptr;
  }
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logNotTaken(path, platform::Error{platform::NSPOSIXErrorDomain, EPERM,
                                      directory + " is not the extension's own folder"});
    return nullptr;
  }
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      logNotTaken(path, platform::posix::lastError());
      return nullptr;
    }
    // A file an earlier run or version left open to others is closed to them from now on.
    struct stat file {};
    if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != ::geteuid() ||
        ((file.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
      logNotTaken(path, platform::Error{platform::NSPOSIXErrorDomain, EPERM,
                                        "not a file of the extension's own"});
      ::close(fd);
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        hostLogger().error(
            "Another instance (pid %ld) holds the instance lock %{public}s; this instance exits",
            pidInLockFile(fd), path);
      } else {
        logNotTaken(path, platform::posixError(error));
      }
      ::close(fd);
      return nullptr;
    }
    if (!isAtPath(fd, path)) {
      ::close(fd);
      continue;
    }
    // The pid only helps a second instance say who runs; the lock holds without it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, path));
  }
  logNotTaken(path, platform::Error{"io.veltrow.Forkgate.InstanceLock", 1,
                                    "the file was removed each time it was locked"});
  return nullptr;
}

InstanceLock::~InstanceLock() {
  // Removed while the lock is still held, so that no one can have locked the file at the path in
  // between; a file that is no longer ours stays.
  if (isAtPath(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace linuxhost
