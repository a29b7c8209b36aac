#pragma once

#include <cstdint>

namespace forkgate_test {

// The users that the bus policy and the message channel tell apart: the host application's
// and anyone else's.
inline constexpr std::uint32_t kHostUid = 1;       // "daemon"
inline constexpr std::uint32_t kOtherUid = 65534;  // "nobody"

}  // namespace forkgate_test
