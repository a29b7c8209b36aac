#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace platform {

// What fstat said about a file that was opened for reading.
struct FileInfo {
  bool isRegularFile = false;
  std::uint32_t permissions = 0;  // the low twelve mode bits, e.g. 0644
  std::uint32_t ownerUserId = 0;
};

struct FileContents {
  std::string bytes;
  FileInfo info;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Reads a whole file through one descriptor opened without following a symbolic link at the
  // path, so the facts in `info` describe exactly the bytes read. A link fails like a missing
  // file would (ELOOP).
  virtual Expected<FileContents> readFileNoFollow(const std::string& path) = 0;

  // The same read for a file that must stay small: a regular file larger than `maximumBytes`
  // fails with EFBIG. The real file systems fail before the bytes are taken in; this default,
  // for stand-ins, reads the file whole and then refuses it.
  virtual Expected<FileContents> readFileNoFollowUpTo(const std::string& path,
                                                      std::size_t maximumBytes);

  // Writes a new file created exclusively in the same directory, sets `permissions` on that file
  // itself (a failure there is ignored) and renames it over `path`: a reader sees the old or the
  // new file whole, and a link at the path is replaced, never followed.
  virtual Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                             std::uint32_t permissions) = 0;

  // Rewrites the file at `path` in place (created with default permissions when missing).
  virtual Expected<void> writeFileInPlace(const std::string& path, std::string_view bytes) = 0;

  // Removes the directory entry at `path`; a symbolic link is removed itself, never followed.
  virtual Expected<void> removeItem(const std::string& path) = 0;

  // The application-group container directory, when the group has one.
  [[nodiscard]] virtual std::optional<std::string> containerPath(
      const std::string& groupIdentifier) = 0;

  // The user the extension is installed for: the user of the host application, whose files
  // (beside root's) the extension may trust.
  virtual std::uint32_t hostApplicationUserId() = 0;
};

}  // namespace platform
