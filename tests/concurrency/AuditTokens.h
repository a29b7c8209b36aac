#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "platform/Data.h"

namespace forkgate_test {

// More distinct tokens than the process cache holds, so that it empties itself while the threads
// of a test use it.
inline constexpr std::uint32_t kDistinctTokens = 1500;

// A 32-byte audit token in the kernel's layout of eight 32-bit words: the effective user id in
// word 1, the process id in word 5, every other word zero. Tokens that differ only in the user
// id name the same process but are different keys to a cache of tokens.
inline platform::Data auditTokenFor(std::int32_t pid, std::uint32_t effectiveUserId) {
  std::array<std::uint32_t, 8> words{};
  words[1] = effectiveUserId;
  words[5] = static_cast<std::uint32_t>(pid);
  platform::Data token(sizeof words);
  std::memcpy(token.data(), words.data(), sizeof words);
  return token;
}

}  // namespace forkgate_test
