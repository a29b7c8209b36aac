/*
 * Turns the registered host user into a bus policy file in a fixed order: apply the file, report
 * the outcome, then ask the bus to reload, so the bus never rereads before the file is in place.
 */
#include "forkgate_linux/HostUserBusPolicy.h"

namespace linuxhost {

int writeRegisteredBusPolicy(const std::string& registrationPath, const std::string& policyPath,
                             std::FILE* out, std::FILE* err) {
  const HostUser hostUser = readRegistration(registrationPath).hostUser;
  const platform::Expected<BusPolicyChange> change = applyHostUserBusPolicy(hostUser, policyPath);
  if (!change) {
    std::fprintf(err, "forkgate-extension: cannot write the host user's bus policy %s: %s\n",
                 policyPath.c_str(), change.error().localizedDescription.c_str());
    return 1;
  }
  if (hostUser.uid == 0) {
    // For uid 0 the change is either removed or unchanged; the suffix's temporary string lives
    // until fprintf returns, so its c_str() stays valid.
    std::fprintf(
        out, "forkgate-extension: the host user is root: only root may send rulesChanged%s\n",
        *change == BusPolicyChange::removed ? (" (removed " + policyPath + ")").c_str() : "");
  } else {
    std::fprintf(
        out,
        "forkgate-extension: root and the host user %s (uid %u) may send rulesChanged (%s %s)\n",
        hostUser.name.c_str(), hostUser.uid,
        *change == BusPolicyChange::written ? "wrote" : "unchanged", policyPath.c_str());
  }
  // A repeated run with the same host user ends here, without contacting the bus.
  if (*change == BusPolicyChange::unchanged) return 0;
  const platform::Expected<void> reloaded = reloadSystemBusConfiguration();
  if (!reloaded) {
    std::fprintf(err,
                 "forkgate-extension: note: the system bus was not asked to reload (%s); it reads "
                 "the policy when it notices the file or starts\n",
                 reloaded.error().localizedDescription.c_str());
  }
  // Still 0 after a failed reload, because the policy file is already in place.
  return 0;
}

}  // namespace linuxhost
