#pragma once

#include "platform/Log.h"

namespace linuxhost {

// The log of the interception's rules and queue, and the domain of the errors they return.
inline const platform::Logger& interceptionLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "Interception");
  return logger;
}

inline constexpr const char* kInterceptionErrorDomain = "io.veltrow.Forkgate.Interception";

}  // namespace linuxhost
