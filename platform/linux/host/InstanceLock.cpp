/*
 * Takes the lock in steps: make the directory, open the file, try flock without waiting, then
 * write the pid. A failure before the lock is won is logged and returns null with no descriptor
 * left open. On success the descriptor passes to the object, whose destructor closes it and
 * thereby drops the lock, so the caller must keep the object alive.
 */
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

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take(const std::string& path) {
  const std::string directory = platform::posix::directoryOf(path);
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    logNotTaken(path, platform::posix::lastError());
    return nullptr;
  }
  // Without O_CLOEXEC a program started from this process would inherit the descriptor and could
  // keep the lock after this one ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    logNotTaken(path, platform::posix::lastError());
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before logging or close can change errno.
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
  // The pid only helps a second instance say who runs; the lock holds without it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first: pid 99 written over 12345 would otherwise leave the old tail 45 on a second
  // line.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace linuxhost
