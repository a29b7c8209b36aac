#include "control/RecordedPort.h"

namespace forkgate {

std::uint16_t recordedPortNumber(std::string_view portText) {
  constexpr std::uint32_t largestPort = 65535;
  bool negative = false;
  if (!portText.empty() && (portText.front() == '+' || portText.front() == '-')) {
    negative = portText.front() == '-';
    portText.remove_prefix(1);
  }
  if (portText.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stops the sum before it could wrap, however many digits follow.
    if (value > largestPort) return 0;
  }
  // Only "-0", "-00", ... read as a number below zero; the value is then zero anyway.
  if (negative && value != 0) return 0;
  return static_cast<std::uint16_t>(value);
}

}  // namespace forkgate
