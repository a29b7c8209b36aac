/*
 * Copies a checked machine description into the simulated system, one subsystem after the other.
 * The files come last, after the group container and the host user are set, and `ownerUserId`
 * turns each file's owner into a number.
 */
#include "MachineSetup.h"

namespace scenario {

std::uint32_t ownerUserId(FileOwner owner, std::uint32_t hostUser) {
  switch (owner) {
    case FileOwner::host:
      return hostUser;
    case FileOwner::root:
      return 0;
    // 501 gives 502. At 4294967295 the sum wraps to 0, which is root, so 1 is used.
    case FileOwner::other:
      // Neither root nor the host application's user.
      return hostUser + 1 == 0 ? 1 : hostUser + 1;
  }
  // Reached only by a value outside the enumeration; the cases above all return.
  return hostUser;
}

void setUpMachine(sim::SimSystem& system, const Machine& machine) {
  for (const Process& process : machine.processes) {
    system.processes().addProcess({process.pid, process.ppid, process.euid, process.path});
  }
  for (const auto& [directory, identifier] : machine.bundles) {
    system.bundles().addBundle(directory, identifier);
  }
  std::vector<sim::SimInterface> interfaces;
  for (const Interface& interface : machine.interfaces) {
    interfaces.push_back({interface.name, interface.type, interface.addresses});
  }
  system.interfaceAddresses().setInterfaces(std::move(interfaces));
  system.network().setInitialPath(machine.initialPath);
  system.vpnPreferences().setConfigurations(machine.vpnConfigurations);
  system.vpnPreferences().setLoadError(machine.vpnConfigurationsError);
  system.extensionHost().proxyHost().setProviderConfiguration(machine.providerConfiguration);
  system.files().setGroupContainerExists(machine.groupContainer);
  system.files().setHostApplicationUserId(machine.hostUser);
  for (const auto& [path, content] : machine.files) {
    // A file that can't be created leaves an error event with a null step, and the loop goes on to
    // the next one.
    if (!system.files().writeFile(path, content.text, content.mode,
                                  ownerUserId(content.owner, machine.hostUser))) {
      system.eventLog().record(
          "error", {{"step", nullptr}, {"message", "could not create the file " + path}});
    }
  }
}

}  // namespace scenario
