#pragma once

#include <memory>

#include "platform/NEAppProxyFlow.h"

namespace forkgate {

// Takes a flow over only to end it: opens it and, once the open has completed (with or without
// an error), closes its reading and then its writing side without an error. The application
// sees its connection accepted and closed at once.
void openAndCloseFlow(std::shared_ptr<platform::NEAppProxyFlow> flow);

}  // namespace forkgate
