#pragma once

// What the sandbox's server, client and forwarder agree on: the bulk data pattern and its
// checksum, address texts, and the bounds that keep every program of the sandbox finite.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace sandbox {

// Ports of the test servers in the WAN.
inline constexpr std::uint16_t kWhoamiPort = 80;      // TCP: the source address, then echo
inline constexpr std::uint16_t kWhoamiTlsPort = 443;  // TCP: the same, on the HTTPS port
inline constexpr std::uint16_t kBulkPort = 9000;      // TCP: bulk both ways with checksums
inline constexpr std::uint16_t kDnsPort = 53;         // UDP: the source address, then the query
inline constexpr std::uint16_t kQuicPort = 443;       // UDP: the same
inline constexpr std::uint16_t kUdpEchoPort = 5000;   // UDP: the same

// The bytes at `offset` of the stream a side sends under `seed`: cheap to make, and a shifted,
// lost or repeated chunk changes the checksum.
inline std::uint8_t patternByte(std::uint64_t seed, std::uint64_t offset) {
  std::uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull + seed;
  x ^= x >> 29;
  return static_cast<std::uint8_t>(x >> ((offset & 7) * 8));
}

inline void fillPattern(std::uint64_t seed, std::uint64_t offset, std::uint8_t* out,
                        std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) out[i] = patternByte(seed, offset + i);
}

// FNV-1a over a byte stream, fed in pieces.
class Checksum {
 public:
  void add(const std::uint8_t* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) value_ = (value_ ^ bytes[i]) * 0x100000001B3ull;
    count_ += length;
  }
  // Counts bytes that are not checked.
  void skip(std::size_t length) { count_ += length; }
  std::uint64_t value() const { return value_; }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t value_ = 0xCBF29CE484222325ull;
  std::uint64_t count_ = 0;
};

// The seeds of the two directions of a bulk transfer.
inline constexpr std::uint64_t kClientSeed = 1;
inline constexpr std::uint64_t kServerSeed = 2;

// An IPv4 or IPv6 socket address from its text and a port.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

inline std::optional<Address> parseAddress(const std::string& host, std::uint16_t port) {
  Address address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof *v4;
    return address;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof *v6;
    return address;
  }
  return std::nullopt;
}

// The address of a peer as text; an IPv4 peer of a dual-stack socket shows as plain IPv4.
inline std::string addressText(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    return text;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return text;
}

}  // namespace sandbox
