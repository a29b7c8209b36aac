#include "core/Utf8Validation.h"

#include <cstddef>
#include <cstdint>

namespace forkgate {

namespace {

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte narrows for the leads that could otherwise start an
    // overlong form (E0, F0), a surrogate (ED) or a code point above U+10FFFF (F4).
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      secondLow = 0xA0;
    } else if (lead == 0xED) {
      length = 3;
      secondHigh = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      length = 3;
    } else if (lead == 0xF0) {
      length = 4;
      secondLow = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      secondHigh = 0x8F;
    } else {
      return false;
    }
    if (size - i < length) return false;
    const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
    if (second < secondLow || second > secondHigh) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!isContinuation(static_cast<std::uint8_t>(bytes[i + k]))) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace forkgate
