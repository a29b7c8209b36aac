#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"

namespace forkgate {

// What happened to one application flow: the rules' decision, the route it really took and where
// it was going. Records are values; all fields are set at creation.
struct ActivityLogEntryIPC {
  platform::UUID id;
  platform::Date timestamp;
  std::string bundleId;
  std::string appName;
  std::string routingDecision;
  std::optional<std::string> actualRoute;
  std::optional<std::string> sourceIp;
  std::optional<std::string> destinationIp;
  std::optional<std::uint16_t> destinationPort;
  std::optional<std::string> protocolType;
  bool isVpnConnected = false;

  // The short name shown for an application: the text after the last "." of its identifier (the
  // whole identifier when it has none, empty when it ends with ".").
  static std::string appNameFor(std::string_view bundleId) {
    const std::size_t dot = bundleId.rfind('.');
    return std::string(dot == std::string_view::npos ? bundleId : bundleId.substr(dot + 1));
  }
};

}  // namespace forkgate
