#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "unit/proxy/ProxyProviderFixture.h"

namespace forkgate {

inline constexpr const char* kSubsystem = "io.veltrow.Forkgate.Extension";
inline constexpr const char* kFailureFile =
    "/var/root/Library/Group Containers/group.io.veltrow.Forkgate/connection_failures.json";

inline platform::Error resetError() {
  return platform::Error{platform::NEAppProxyErrorDomain, platform::NEAppProxyFlowErrorPeerReset,
                         ""};
}

// The closes a flow side received, in order; each entry is the error it was closed with.
using Closes = std::vector<std::optional<platform::Error>>;
inline const Closes kClosedCleanly{std::nullopt};
inline const Closes kClosedWithReset{resetError()};
inline const Closes kNotClosed{};

// A simulated OS with a Wi-Fi and a wired interface, and helpers for flows, connections and the
// proxy's log lines.
class DirectPathTest : public testing::Test {
 protected:
  void SetUp() override {
    system.interfaceAddresses().setInterfaces(
        {{"en0", platform::NWInterfaceType::wifi, {"192.168.1.20"}},
         {"en5", platform::NWInterfaceType::wiredEthernet, {}},
         {"utun3", platform::NWInterfaceType::other, {"10.8.0.2"}}});
  }

  std::shared_ptr<sim::SimTCPFlow> makeFlow(std::string host = "93.184.216.34",
                                            std::string port = "443",
                                            std::optional<platform::Error> openError = {}) {
    return std::make_shared<sim::SimTCPFlow>(
        platform::NEFlowMetaData{"com.example.app", std::nullopt},
        platform::NWHostEndpoint::endpointWithHostname(std::move(host), std::move(port)),
        std::move(openError));
  }

  // The proxy's records since the last call.
  std::vector<LogLine> takeLines() {
    std::vector<LogLine> lines;
    for (const platform::LogRecord& record : system.logSink().take()) {
      EXPECT_EQ(record.subsystem, kSubsystem);
      if (record.category == kProxyCategory) {
        lines.push_back({record.category, record.level, record.format, record.arguments});
      }
    }
    return lines;
  }

  void run() { system.runUntilIdle(); }

  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  const platform::Logger logger{kSubsystem, "TransparentProxy"};
};

}  // namespace forkgate
