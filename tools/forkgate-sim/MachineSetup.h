#pragma once

#include <cstdint>

#include "Scenario.h"
#include "sim/SimSystem.h"

namespace scenario {

// The user id a file has for each owner the scenario names.
std::uint32_t ownerUserId(FileOwner owner, std::uint32_t hostUser);

// Puts the machine in place before the first step: processes, bundles, interfaces, the path
// monitors' first path, VPN configurations, the proxy's provider configuration, the group
// container and the files.
void setUpMachine(sim::SimSystem& system, const Machine& machine);

}  // namespace scenario
