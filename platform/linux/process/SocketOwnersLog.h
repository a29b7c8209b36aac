#pragma once

#include "platform/Log.h"

namespace linuxhost {

// The log and the error domain of the socket-owner lookups and their kernel-side capture.
inline constexpr const char* kSocketOwnersErrorDomain = "io.veltrow.Forkgate.SocketOwners";

inline const platform::Logger& socketOwnersLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "SocketOwners");
  return logger;
}

}  // namespace linuxhost
