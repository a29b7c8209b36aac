#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Raw bytes as the frameworks hand them over (audit tokens, flow payloads, messages).
using Data = std::vector<std::uint8_t>;

inline Data dataFromString(std::string_view text) { return Data(text.begin(), text.end()); }
inline std::string stringFromData(std::span<const std::uint8_t> data) {
  return std::string(data.begin(), data.end());
}

}  // namespace platform
