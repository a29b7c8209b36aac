#pragma once

// The bulk exchange of the server's port 9000, after its source-address line:
//   client: "BULK <client sends> <server sends> <verify 0|1>\n", then its bytes, then its end
//           (a half close: it keeps reading);
//   server: its bytes, concurrently; once the client's end arrived, "RECEIVED <count> <checksum>\n"
//           and its end.
// With verify each side sends its seed's pattern and checksums what it receives; without, zeros
// go both ways and only the counts are compared, so a throughput measurement is not bounded by
// the checksum.

#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "SandboxWire.h"
#include "SocketIo.h"

namespace sandbox {

struct BulkRequest {
  std::uint64_t clientSends = 0;
  std::uint64_t serverSends = 0;
  bool verify = true;
};

inline std::string bulkRequestLine(const BulkRequest& request) {
  return "BULK " + std::to_string(request.clientSends) + " " + std::to_string(request.serverSends) +
         " " + (request.verify ? "1" : "0") + "\n";
}

inline std::optional<BulkRequest> readBulkRequest(int fd) {
  const std::optional<std::string> line = readLine(fd);
  BulkRequest request;
  int verify = 0;
  if (!line || std::sscanf(line->c_str(), "BULK %" SCNu64 " %" SCNu64 " %d", &request.clientSends,
                           &request.serverSends, &verify) != 3) {
    return std::nullopt;
  }
  request.verify = verify != 0;
  return request;
}

inline constexpr std::size_t kBulkChunk = 65536;

// Sends `bytes` of the seed's pattern (or zeros) and then the sending side's end.
[[nodiscard]] inline bool sendStream(int fd, std::uint64_t seed, std::uint64_t bytes, bool verify,
                                     bool halfClose = false) {
  std::vector<std::uint8_t> chunk(kBulkChunk, 0);
  for (std::uint64_t offset = 0; offset < bytes;) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBulkChunk, bytes - offset));
    if (verify) fillPattern(seed, offset, chunk.data(), length);
    if (!writeAll(fd, chunk.data(), length)) return false;
    offset += length;
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  return true;
}

// Receives `bytes` (or, with untilEnd, everything up to the peer's end), checksumming with
// verify; the count tells what arrived.
inline Checksum receiveStream(int fd, std::uint64_t bytes, bool verify, bool untilEnd) {
  Checksum checksum;
  std::vector<std::uint8_t> chunk(kBulkChunk);
  std::uint64_t received = 0;
  for (;;) {
    std::size_t want = chunk.size();
    if (!untilEnd) {
      if (received >= bytes) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, bytes - received));
    }
    const ssize_t got = ::recv(fd, chunk.data(), want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received += static_cast<std::uint64_t>(got);
    if (verify) {
      checksum.add(chunk.data(), static_cast<std::size_t>(got));
    } else {
      checksum.skip(static_cast<std::size_t>(got));
    }
  }
  return checksum;
}

// The checksum of what the seed's pattern of that length would be.
inline Checksum expectedChecksum(std::uint64_t seed, std::uint64_t bytes) {
  Checksum checksum;
  std::vector<std::uint8_t> chunk(kBulkChunk);
  for (std::uint64_t offset = 0; offset < bytes;) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBulkChunk, bytes - offset));
    fillPattern(seed, offset, chunk.data(), length);
    checksum.add(chunk.data(), length);
    offset += length;
  }
  return checksum;
}

inline std::string receivedLine(const Checksum& received) {
  return "RECEIVED " + std::to_string(received.count()) + " " + std::to_string(received.value()) +
         "\n";
}

}  // namespace sandbox
