#pragma once

#include <cstddef>
#include <string>

#include "platform/Error.h"
#include "platform/Files.h"

namespace linuxhost {

enum class FinalLink { follow, refuse };

// Reads a whole file through one descriptor, so the facts in `info` describe exactly the bytes
// read. The open never blocks (O_NONBLOCK: a FIFO or a device at the path cannot stall the
// caller), and only a regular file is read: anything else comes back with its facts and no
// bytes. A file larger than `maximumBytes` fails with EFBIG before its bytes are taken in, so a
// file planted by someone else cannot exhaust memory. With FinalLink::refuse a symbolic link at
// the path fails with ELOOP.
platform::Expected<platform::FileContents> readRegularFile(const std::string& path,
                                                           FinalLink finalLink,
                                                           std::size_t maximumBytes);

}  // namespace linuxhost
