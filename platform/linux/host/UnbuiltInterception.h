#pragma once

#include <optional>

#include "interception/PacketInterception.h"
#include "interception/SocketOwners.h"

namespace linuxhost {

// Stand-ins for the kernel side of the interception in a build that does not carry it: rules and
// the flow queue refuse to start with ENOTSUP, and no socket has a known owner. The extension
// then runs, says so in its log, and routes nothing.
class UnbuiltInterceptionRules : public InterceptionRules {
 public:
  std::optional<platform::Error> apply(const InterceptionRuleSet& rules) override;
  void removeAll() override {}
};

class UnbuiltFlowQueue : public FlowQueue {
 public:
  std::optional<platform::Error> start(NewFlowHandler onNewFlow, PayloadHandler onPayload) override;
  void stop() override {}
  bool destroy(const FlowTuple& /*tuple*/) override { return false; }
};

class UnknownSocketOwners : public SocketOwners {
 public:
  std::optional<SocketOwner> ownerOf(const FlowTuple& /*flow*/) override { return std::nullopt; }
};

}  // namespace linuxhost
