#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace linuxhost {

// The length field in front of every request of the provider message channel.
inline constexpr std::size_t kRequestHeaderBytes = 4;

// What the front of the bytes a client has sent so far holds.
struct RequestFrame {
  enum class Status {
    incomplete,  // the header or the request's bytes have not all arrived
    tooLarge,    // the header announces more than the channel takes
    complete,    // one whole request: `payload`, the first `frameBytes` bytes with the header
  };
  Status status = Status::incomplete;
  // The announced length, once the header is complete.
  std::uint32_t declaredLength = 0;
  std::string_view payload;
  std::size_t frameBytes = 0;
};

// Decodes the request at the front of `buffered`: a big-endian length of 4 bytes, then that many
// bytes. A length above `maximumRequestBytes` is too large as soon as the header is complete,
// before any of the request's bytes are waited for.
[[nodiscard]] RequestFrame decodeRequestFrame(std::string_view buffered,
                                              std::size_t maximumRequestBytes);

}  // namespace linuxhost
