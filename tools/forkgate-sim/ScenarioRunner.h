#pragma once

#include "EventSink.h"
#include "Scenario.h"

namespace scenario {

// Builds the simulated machine the scenario describes, lets the simulated OS create both
// providers of the extension (sharing the process's coordinator), runs the steps in order on the
// virtual clock and hands every event to the sink as soon as its step has run. Work the system
// queues without delay runs before the next step starts.
//
// The providers reach the coordinator of the process, so one process runs one scenario.
void runScenario(const Scenario& scenario, EventSink& sink);

}  // namespace scenario
