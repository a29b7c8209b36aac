/*
 * Reads a regular file within a size limit, taking its facts and its bytes from the same open
 * descriptor. The size is checked twice, first as reported and then as the bytes arrive.
 */
#include "RegularFileReading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace linuxhost {

namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
// 0644.
constexpr std::uint32_t kModeBits = 07777;
constexpr std::size_t kReadChunk = 16384;

// Owns the descriptor, so every return closes it. An error return reads errno before this
// destructor runs, so close() cannot change the code reported.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

platform::Error lastError() { return platform::posixError(errno); }

}  // namespace

platform::Expected<platform::FileContents> readRegularFile(const std::string& path,
                                                           FinalLink finalLink,
                                                           std::size_t maximumBytes) {
  // O_NOCTTY keeps a terminal at the path from becoming the controlling terminal.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (finalLink == FinalLink::refuse) flags |= O_NOFOLLOW;
  const Descriptor file(::open(path.c_str(), flags));
  if (file.get() < 0) return lastError();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return lastError();
  platform::FileContents contents;
  contents.info.isRegularFile = S_ISREG(status.st_mode);
  contents.info.permissions = status.st_mode & kModeBits;
  contents.info.ownerUserId = status.st_uid;
  if (!contents.info.isRegularFile) return contents;
  // A file of exactly maximumBytes is still accepted.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maximumBytes) {
    return platform::posixError(EFBIG);
  }
  contents.bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[kReadChunk];
  // Reading goes on to end of file, not to st_size, which is only a hint: files under /proc report
  // 0 yet have content.
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (contents.bytes.size() + static_cast<std::size_t>(count) > maximumBytes) {
      return platform::posixError(EFBIG);  // it grew while being read
    }
    contents.bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return contents;
}

}  // namespace linuxhost
