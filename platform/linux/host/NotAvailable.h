#pragma once

#include "platform/Error.h"

namespace linuxhost {

// What the pieces of the system that Linux does not carry yet answer with.
inline constexpr const char* kNotAvailableDescription = "not available on this platform yet";

// ENOTSUP in the given domain, described as above.
platform::Error notAvailableOnThisPlatformYet(const char* domain);

}  // namespace linuxhost
