#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "interception/SocketOwners.h"
#include "platform/Data.h"
#include "platform/NEAppProxyFlow.h"

namespace linuxhost {

// What names a socket's owner to the providers: its audit token and signing identifier.
using MetaDataOfOwner = std::function<platform::NEFlowMetaData(const SocketOwner&)>;

// What a held flow's metadata says about its source: that of the process that opened its
// socket, nothing (no token, no identifier) when the owner is not known.
class FlowSources {
 public:
  FlowSources(SocketOwners& owners, MetaDataOfOwner metaDataOf)
      : owners_(owners), metaDataOf_(std::move(metaDataOf)) {}

  [[nodiscard]] platform::NEFlowMetaData metaDataOf(const FlowTuple& tuple) const {
    const std::optional<SocketOwner> owner = owners_.ownerOf(tuple);
    if (!owner || !metaDataOf_) return platform::NEFlowMetaData{};
    return metaDataOf_(*owner);
  }

 private:
  SocketOwners& owners_;
  const MetaDataOfOwner metaDataOf_;
};

}  // namespace linuxhost
