#pragma once

#include <sys/resource.h>

#include "platform/Error.h"

namespace linuxhost {

struct DescriptorLimit {
  rlim_t before = 0;
  rlim_t now = 0;
};

// Raises the process's soft limit on open descriptors to its hard limit: each direct session
// holds several descriptors, and the soft limit a service starts with (1,024 under systemd)
// would run out long before the hard limit the unit grants.
[[nodiscard]] platform::Expected<DescriptorLimit> raiseDescriptorLimit();

}  // namespace linuxhost
