/*
 * Adds a size limit on top of readFileNoFollow, whose own errors pass through unchanged.
 */
#include "platform/Files.h"

#include <cerrno>
#include <utility>

namespace platform {

Expected<FileContents> FileSystem::readFileNoFollowUpTo(const std::string& path,
                                                        std::size_t maximumBytes) {
  Expected<FileContents> contents = readFileNoFollow(path);
  // Exactly maximumBytes still passes; one byte more gives EFBIG.
  if (contents && contents->bytes.size() > maximumBytes) return posixError(EFBIG);
  return contents;
}

}  // namespace platform
