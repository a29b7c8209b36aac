#pragma once

#include "platform/Date.h"

namespace linuxhost {

// Random (version 4) UUIDs from the kernel's random source, getrandom. The kernel cannot fail
// such a small request once its pool is ready (the call waits for that), so a failure means the
// system is broken and the process aborts rather than hand out a UUID that is not random.
class RandomUuidSource : public platform::UuidSource {
 public:
  platform::UUID randomUUID() override;
};

}  // namespace linuxhost
