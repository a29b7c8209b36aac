#include "ScenarioRunner.h"

#include "MachineSetup.h"
#include "ProviderClasses.h"
#include "StepRunner.h"
#include "platform/NEProvider.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace scenario {

namespace {

// Hands the events recorded so far to the sink and forgets them, so that a long run holds only
// one step's events at a time.
void flushEvents(sim::SimSystem& system, EventSink& sink) {
  for (const sim::SimEvent& event : system.eventLog().take()) sink.write(event);
  system.logSink().clear();
}

}  // namespace

void runScenario(const Scenario& scenario, EventSink& sink) {
  sim::SimSystem system;
  const platform::ScopedSystem installed(system);
  setUpMachine(system, scenario.machine);
  platform::declareProviderClasses(forkgate::providerClasses());
  platform::NEProvider::startSystemExtensionMode();
  system.runUntilIdle();
  flushEvents(system, sink);

  StepRunner steps(system);
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    steps.run(i, scenario.steps[i]);
    system.runUntilIdle();
    flushEvents(system, sink);
  }
}

}  // namespace scenario
