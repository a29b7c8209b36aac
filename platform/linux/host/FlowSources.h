#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "interception/SocketOwners.h"
#include "platform/Data.h"
#include "platform/NEAppProxyFlow.h"

namespace linuxhost {

// The audit token that names a socket's owner to the providers.
using AuditTokenOf = std::function<std::optional<platform::Data>(const SocketOwner&)>;

// What a held flow's metadata says about its source: the audit token of the process that opened
// its socket, none when the owner is not known.
class FlowSources {
 public:
  FlowSources(SocketOwners& owners, AuditTokenOf tokenOf)
      : owners_(owners), tokenOf_(std::move(tokenOf)) {}

  [[nodiscard]] platform::NEFlowMetaData metaDataOf(const FlowTuple& tuple) const {
    platform::NEFlowMetaData metaData;
    if (const std::optional<SocketOwner> owner = owners_.ownerOf(tuple)) {
      metaData.sourceAppAuditToken = tokenOf_(*owner);
    }
    return metaData;
  }

 private:
  SocketOwners& owners_;
  const AuditTokenOf tokenOf_;
};

}  // namespace linuxhost
