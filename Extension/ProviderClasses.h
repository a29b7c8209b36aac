#pragma once

#include "platform/NEProvider.h"

namespace forkgate {

// The provider classes this extension declares to the system.
platform::NEProviderClasses providerClasses();

}  // namespace forkgate
