#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace platform {

enum class AddressFamily { inet, inet6, other };

// An interface address without a port: 4 bytes for IPv4, 16 for IPv6, network byte order.
struct SocketAddress {
  AddressFamily family = AddressFamily::other;
  std::array<std::uint8_t, 16> bytes{};

  [[nodiscard]] static std::optional<SocketAddress> fromText(const std::string& literal);
};

// One entry of the getifaddrs list; either part may be missing, as in the C list.
struct InterfaceAddress {
  std::optional<std::string> name;
  std::optional<SocketAddress> address;
};

inline constexpr std::size_t kNameInfoMaxHost = 1025;  // NI_MAXHOST
inline constexpr int kNameInfoNumericHost = 0x1;       // NI_NUMERICHOST

class InterfaceAddressList {
 public:
  virtual ~InterfaceAddressList() = default;
  // getifaddrs: the list in the system's own order (freeifaddrs is the list going away).
  virtual Expected<std::vector<InterfaceAddress>> getifaddrs() = 0;
  // getnameinfo for the host part only: 0 on success with the NUL-terminated text in `host`.
  virtual int getnameinfo(const SocketAddress& address, char* host, std::size_t hostLength,
                          int flags) = 0;
};

}  // namespace platform
