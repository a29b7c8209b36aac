#pragma once

#include <memory>

#include "core/FlowKillCoordinator.h"

namespace forkgate {

// Fresh coordinators for tests, so no test sees what another left in the shared one.
class FlowKillCoordinatorTestAccess {
 public:
  static std::unique_ptr<FlowKillCoordinator> makeCoordinator() {
    return std::unique_ptr<FlowKillCoordinator>(new FlowKillCoordinator());
  }
};

}  // namespace forkgate
