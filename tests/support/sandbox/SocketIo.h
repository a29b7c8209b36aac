#pragma once

// Blocking socket steps shared by the sandbox's programs.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sandbox {

[[nodiscard]] inline bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
  while (length > 0) {
    const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<std::size_t>(sent);
  }
  return true;
}

[[nodiscard]] inline bool writeAll(int fd, const std::string& text) {
  return writeAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Whether the socket has something to read (or its end) within the time.
[[nodiscard]] inline bool readableWithin(int fd, int milliseconds) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, milliseconds) == 1;
}

// One line without its newline, read a byte at a time so nothing after it is consumed; nothing
// when the peer ends or fails first, or nothing arrives within the time.
[[nodiscard]] inline std::optional<std::string> readLine(int fd, int milliseconds = 10000) {
  std::string line;
  for (;;) {
    if (!readableWithin(fd, milliseconds)) return std::nullopt;
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (byte == '\n') return line;
    line.push_back(byte);
    if (line.size() > 4096) return std::nullopt;
  }
}

}  // namespace sandbox
