#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Files.h"

// The file mechanics every back end on real POSIX files shares: descriptors that close
// themselves, reads through one descriptor, writes that replace a file whole or rewrite it in
// place without following a link, and the path pieces those need.
namespace platform::posix {

inline constexpr std::uint32_t kModeBits = 07777;
// What a file that a write creates in place gets.
inline constexpr std::uint32_t kDefaultFileMode = 0644;
// A read limit that never applies.
inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// Which file a name leads to; it stays the same across renames and other names (hard links).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend auto operator<=>(const FileId&, const FileId&) = default;
};

// Owns an open file descriptor and closes it on destruction (a failure there is ignored; call
// close() to see it).
class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  bool isOpen() const { return descriptor_ >= 0; }
  int get() const { return descriptor_; }
  // Closes the descriptor now; false with errno set when close fails. It is closed either way.
  bool close();

 private:
  int descriptor_;
};

// The error errno names now.
Error lastError();

// Writes every byte, resuming after short writes and interruptions; false with errno set.
bool writeAll(int descriptor, std::string_view bytes);

// Writes every byte and closes the file whatever happens; the error is that of the first step
// that failed.
Expected<void> writeAllAndClose(Descriptor file, std::string_view bytes);

// The identity of an open file, when fstat can tell it.
std::optional<FileId> fileIdOf(int descriptor);

// The directory holding the entry at `path` ("." for a bare name, "/" at the top).
std::string directoryOf(const std::string& path);
// The last component of `path`.
std::string baseNameOf(const std::string& path);

enum class FinalLink { follow, refuse };

struct OpenedFile {
  // The owner in `info` is the file's uid.
  FileContents contents;
  FileId id;
};

// Reads a whole file through one descriptor, so the facts in `contents.info` and `id` describe
// exactly the bytes read. The open never blocks (O_NONBLOCK: a FIFO or a device at the path
// cannot stall the caller), and only a regular file is read: anything else comes back with its
// facts and no bytes. A file larger than `maximumBytes` fails with EFBIG before its bytes are
// taken in, so a file planted by someone else cannot exhaust memory. With FinalLink::refuse a
// symbolic link at the path fails with ELOOP.
Expected<OpenedFile> readFile(const std::string& path, FinalLink finalLink,
                              std::size_t maximumBytes);

// mkostemp beside `path` (O_CREAT | O_EXCL, mode 0600), the bytes written, fchmod of
// `permissions` on that descriptor when given (a failure is ignored), then rename over the path:
// a reader sees the old or the new file whole, and a link at the path is replaced, never
// followed. The temporary file is removed on every failure. There is no fsync: the rename keeps
// readers from seeing a partial file, which is what the files written this way need.
// With `owner`, the new file is that user's (its group unchanged) before it takes the name.
Expected<void> writeAtomically(const std::string& path, std::string_view bytes,
                               std::optional<std::uint32_t> permissions,
                               std::optional<std::uint32_t> owner = std::nullopt);

// Truncates and rewrites the file at `path` through a descriptor opened without following a
// link there (ELOOP) and without blocking (a FIFO without a reader fails with ENXIO); an existing
// file keeps its mode, owner and inode. Without `created`, one open(O_CREAT | O_TRUNC) makes a
// missing file with kDefaultFileMode less the umask. With it, an exclusive open comes first so
// that a new file is known: it gets kDefaultFileMode exactly (fchmod on its descriptor) and
// `created` is told its identity before any byte is written; an existing file is then opened
// with O_TRUNC.
Expected<void> writeInPlace(const std::string& path, std::string_view bytes,
                            const std::function<void(FileId)>& created = {});

// unlink: a link is removed itself, never followed; a directory is refused (EISDIR).
Expected<void> removeLink(const std::string& path);

}  // namespace platform::posix
