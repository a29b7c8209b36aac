/*
 * Makes a version 4 UUID from the kernel's random bytes: the array is filled in a loop, then six
 * bits are fixed to mark version and variant.
 */
#include "forkgate_linux/RandomUuidSource.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linuxhost {

platform::UUID RandomUuidSource::randomUUID() {
  platform::UUID uuid;
  std::size_t filled = 0;
  while (filled < uuid.bytes.size()) {
    const ssize_t count = getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "RandomUuidSource: getrandom failed: %s\n", std::strerror(errno));
      // There is no error to return, and a UUID with unfilled bytes could repeat.
      std::abort();
    }
    filled += static_cast<std::size_t>(count);
  }
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuid;
}

}  // namespace linuxhost
