#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "platform/Data.h"
#include "platform/NEFilter.h"
#include "platform/Network.h"

namespace linuxhost {

// A held flow as the filter sees it: its source's audit token, its socket type and where it goes.
class LinuxFilterSocketFlow : public platform::NEFilterSocketFlow {
 public:
  LinuxFilterSocketFlow(std::optional<platform::Data> auditToken, int socketType,
                        std::shared_ptr<platform::NWHostEndpoint> remote)
      : auditToken_(std::move(auditToken)), socketType_(socketType), remote_(std::move(remote)) {}

  const std::optional<platform::Data>& sourceAppAuditToken() const override { return auditToken_; }
  int socketType() const override { return socketType_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }

 private:
  const std::optional<platform::Data> auditToken_;
  const int socketType_;
  const std::shared_ptr<platform::NWHostEndpoint> remote_;
};

}  // namespace linuxhost
