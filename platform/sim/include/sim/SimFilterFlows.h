#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/NEFilter.h"

namespace sim {

// A filter flow that is not a socket flow.
class SimFilterFlow : public platform::NEFilterFlow {
 public:
  explicit SimFilterFlow(std::optional<platform::Data> auditToken, std::string id = {})
      : auditToken_(std::move(auditToken)), id_(std::move(id)) {}

  const std::optional<platform::Data>& sourceAppAuditToken() const override { return auditToken_; }
  const std::string& id() const { return id_; }

 private:
  std::optional<platform::Data> auditToken_;
  std::string id_;
};

// A filter socket flow: its socket type (SOCK_STREAM_TYPE, SOCK_DGRAM_TYPE) and, when it has
// one, its remote endpoint.
class SimFilterSocketFlow : public platform::NEFilterSocketFlow {
 public:
  SimFilterSocketFlow(std::optional<platform::Data> auditToken, int socketType,
                      std::shared_ptr<platform::NWEndpoint> remoteEndpoint, std::string id = {})
      : auditToken_(std::move(auditToken)),
        socketType_(socketType),
        remote_(std::move(remoteEndpoint)),
        id_(std::move(id)) {}

  const std::optional<platform::Data>& sourceAppAuditToken() const override { return auditToken_; }
  int socketType() const override { return socketType_; }
  std::shared_ptr<platform::NWEndpoint> remoteEndpoint() const override { return remote_; }
  const std::string& id() const { return id_; }

 private:
  std::optional<platform::Data> auditToken_;
  int socketType_;
  std::shared_ptr<platform::NWEndpoint> remote_;
  std::string id_;
};

// The id of a filter flow made by the sim, or empty for any other flow.
std::string simFilterFlowId(const platform::NEFilterFlow& flow);

}  // namespace sim
