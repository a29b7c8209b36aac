/*
 * Refuses both applying rules and starting the flow queue with one shared ENOTSUP error, whatever
 * the arguments.
 */
#include "host/UnbuiltInterception.h"

#include <cerrno>

namespace linuxhost {

namespace {

platform::Error notBuilt() {
  return platform::Error{platform::NSPOSIXErrorDomain, ENOTSUP,
                         "packet interception is not built into this extension"};
}

}  // namespace

std::optional<platform::Error> UnbuiltInterceptionRules::apply(
    const InterceptionRuleSet& /*rules*/) {
  return notBuilt();
}

std::optional<platform::Error> UnbuiltFlowQueue::start(NewFlowHandler /*onNewFlow*/,
                                                       PayloadHandler /*onPayload*/) {
  // Both handlers are dropped uncalled; the filled optional is what tells the caller that starting
  // failed.
  return notBuilt();
}

}  // namespace linuxhost
