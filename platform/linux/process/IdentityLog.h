#pragma once

#include "platform/Log.h"

namespace linuxhost {

// The log of which application a process is.
inline const platform::Logger& identityLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "Identity");
  return logger;
}

}  // namespace linuxhost
