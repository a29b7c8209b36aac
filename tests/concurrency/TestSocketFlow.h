#pragma once

#include <memory>
#include <optional>

#include "platform/Data.h"
#include "platform/NEFilter.h"
#include "platform/Network.h"

namespace forkgate_test {

// A socket flow as the system hands it over: fixed when made, so any thread may read it.
class TestSocketFlow : public platform::NEFilterSocketFlow {
 public:
  TestSocketFlow(platform::Data auditToken, int socketType,
                 std::shared_ptr<platform::NWEndpoint> remoteEndpoint)
      : auditToken_(std::move(auditToken)),
        socketType_(socketType),
        remoteEndpoint_(std::move(remoteEndpoint)) {}

  const std::optional<platform::Data>& sourceAppAuditToken() const override { return auditToken_; }
  int socketType() const override { return socketType_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remoteEndpoint_; }

 private:
  const std::optional<platform::Data> auditToken_;
  const int socketType_;
  const std::shared_ptr<platform::NWEndpoint> remoteEndpoint_;
};

}  // namespace forkgate_test
