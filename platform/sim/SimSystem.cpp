#include "sim/SimSystem.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

SimSystem::SimSystem() = default;

// Pending work holds providers, flows and sessions; it goes first, while every part of the
// system it might still reach exists.
SimSystem::~SimSystem() { dispatcher_.discardPending(); }

SimSystem& SimSystem::installed() {
  auto* system = dynamic_cast<SimSystem*>(&platform::currentSystem());
  if (system == nullptr) {
    std::fputs("sim: the installed system is not a SimSystem\n", stderr);
    std::abort();
  }
  return *system;
}

std::string SimSystem::nextFlowId() { return "flow" + std::to_string(++flowsMade_); }

}  // namespace sim
