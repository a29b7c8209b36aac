/*
 * Converts a UUID between its 16 bytes and its 36-character text, two hex digits to a byte with
 * the high half first.
 */
#include <cstdio>

#include "platform/Date.h"

namespace platform {

namespace {

// Byte counts after which a dash is written: 4 bytes make 8 digits, so the dashes land at text
// positions 8, 13, 18 and 23.
constexpr int kGroupEnds[] = {4, 6, 8, 10};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  int group = 0;
  for (int i = 0; i < 16; ++i) {
    // Testing `group` first keeps the index inside the table once the fourth dash is written.
    if (group < 4 && i == kGroupEnds[group]) {
      text.push_back('-');
      ++group;
    }
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UUID uuid;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must stand at these four places and nowhere else, which leaves exactly 32 characters
    // for the 16 pairs read below.
    if (dash != (text[i] == '-')) return std::nullopt;
  }
  for (int i = 0; i < 16; ++i) {
    while (text[at] == '-') ++at;
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "A3" gives 10 and 3, and 10 << 4 | 3 is 163.
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    at += 2;
  }
  return uuid;
}

}  // namespace platform
