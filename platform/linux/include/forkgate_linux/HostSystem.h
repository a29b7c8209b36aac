#pragma once

#include <memory>

#include "platform/System.h"

namespace linuxhost {

// The system the extension process runs on: the one place that chooses it.
std::unique_ptr<platform::System> makeHostSystem();

}  // namespace linuxhost
