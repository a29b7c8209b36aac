/*
 * Reads, replaces and rewrites whole files through POSIX calls, and hands failures back as Error
 * values built from errno. A Descriptor owns each opened file, so an early return still closes it.
 * An atomic write fills a temporary file beside the target and renames it over the path, while an
 * in-place write passes from openForRewrite to writeAllAndClose. Since errno carries the reason
 * from one step to the next, it is saved before any cleanup call that could overwrite it.
 */
#include "platform_core/PosixFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform::posix {

namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr int kRewriteFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A descriptor for rewriting the file at `path`, or -1 with errno set; tells `created` of a file
// it makes (see writeInPlace).
int openForRewrite(const std::string& path, const std::function<void(FileId)>& created) {
  if (!created) return ::open(path.c_str(), kRewriteFlags | O_CREAT | O_TRUNC, kDefaultFileMode);
  // O_EXCL reports EEXIST for a symbolic link too, so a link reaches the second open, where
  // O_NOFOLLOW refuses it.
  const int made = ::open(path.c_str(), kRewriteFlags | O_CREAT | O_EXCL, kDefaultFileMode);
  if (made >= 0) {
    (void)::fchmod(made, kDefaultFileMode);
    if (const std::optional<FileId> id = fileIdOf(made)) created(*id);
    return made;
  }
  if (errno != EEXIST) return -1;
  // Without O_CREAT, a file removed between the two opens gives ENOENT instead of a new file that
  // `created` never heard of.
  return ::open(path.c_str(), kRewriteFlags | O_TRUNC);
}

}  // namespace

Descriptor::~Descriptor() {
  if (isOpen()) ::close(descriptor_);
}

// The source is left holding -1, so its destructor closes nothing and the descriptor has one
// owner.
Descriptor::Descriptor(Descriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

// The member becomes -1 before the close, so the destructor cannot close the same number again
// after another open has reused it.
bool Descriptor::close() { return ::close(std::exchange(descriptor_, -1)) == 0; }

Error lastError() { return posixError(errno); }

bool writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // If 4 of 10 bytes were taken, the next pass writes the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

Expected<void> writeAllAndClose(Descriptor file, std::string_view bytes) {
  if (!writeAll(file.get(), bytes)) {
    const int writeErrno = errno;
    file.close();
    return posixError(writeErrno);
  }
  // Some file systems report a delayed write failure only here, so a failed close counts as a
  // failed write.
  if (!file.close()) return lastError();
  return {};
}

std::optional<FileId> fileIdOf(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return FileId{status.st_dev, status.st_ino};
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash in "/a" is at 0, where the substr below would give an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Expected<OpenedFile> readFile(const std::string& path, FinalLink finalLink,
                              std::size_t maximumBytes) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (finalLink == FinalLink::refuse) flags |= O_NOFOLLOW;
  const Descriptor file(::open(path.c_str(), flags));
  if (!file.isOpen()) return lastError();
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return lastError();
  OpenedFile opened;
  opened.id = FileId{status.st_dev, status.st_ino};
  FileContents& contents = opened.contents;
  contents.info.isRegularFile = S_ISREG(status.st_mode);
  contents.info.permissions = status.st_mode & kModeBits;
  contents.info.ownerUserId = status.st_uid;
  // Returns before the size check, so a device or directory never fails with EFBIG.
  if (!contents.info.isRegularFile) return opened;
  // The sign is tested first because a negative size would turn into a huge unsigned one.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maximumBytes) {
    return posixError(EFBIG);
  }
  contents.bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[kReadChunk];
  // Reads to end of file instead of trusting st_size, which can be out of date by now.
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    // Tested before the append, so the contents never exceed the limit: with a limit of 20000, a
    // first chunk of 16384 fits and a second of 4000 is refused.
    if (contents.bytes.size() + static_cast<std::size_t>(count) > maximumBytes) {
      return posixError(EFBIG);  // it grew while being read
    }
    contents.bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return opened;
}

Expected<void> writeAtomically(const std::string& path, std::string_view bytes,
                               std::optional<std::uint32_t> permissions,
                               std::optional<std::uint32_t> owner) {
  // "/x/a" gives "/x/.a.XXXXXX". Staying in the same directory keeps the rename within one file
  // system, as rename requires. mkostemp replaces the X's in this string, so the later unlink and
  // rename use the real name.
  std::string temporary = directoryOf(path) + "/." + baseNameOf(path) + ".XXXXXX";
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.isOpen()) return lastError();
  // Every failure from here on takes the temporary file away again.
  const auto discard = [&temporary](int error) -> Expected<void> {
    ::unlink(temporary.c_str());
    return posixError(error);
  };
  if (!writeAll(file.get(), bytes)) {
    const int error = errno;
    file.close();
    return discard(error);
  }
  if (permissions) (void)::fchmod(file.get(), static_cast<mode_t>(*permissions & kModeBits));
  if (owner && ::fchown(file.get(), static_cast<uid_t>(*owner), static_cast<gid_t>(-1)) != 0) {
    const int error = errno;
    file.close();
    return discard(error);
  }
  // The argument is evaluated before discard runs, so its unlink cannot change the error reported.
  // Closing before the rename means a close failure leaves the old file in place.
  if (!file.close()) return discard(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(errno);
  return {};
}

Expected<void> writeInPlace(const std::string& path, std::string_view bytes,
                            const std::function<void(FileId)>& created) {
  // The truncation happens in this open, so a write that fails afterwards leaves the file empty or
  // partly written.
  Descriptor file(openForRewrite(path, created));
  if (!file.isOpen()) return lastError();
  return writeAllAndClose(std::move(file), bytes);
}

Expected<void> removeLink(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return lastError();
  return {};
}

}  // namespace platform::posix
