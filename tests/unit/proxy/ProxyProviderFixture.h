#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/FlowKillCoordinator.h"
#include "platform/Log.h"
#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"
#include "sim/SimSystem.h"
#include "support/LogLine.h"

namespace forkgate {

inline constexpr const char* kRulesFilePath = "/tmp/io.veltrow.Forkgate.rules.json";
inline constexpr const char* kNotification = "io.veltrow.Forkgate.rulesChanged";
inline constexpr const char* kApp = "com.example.app";
inline constexpr std::string_view kProxyCategory = "TransparentProxy";
inline constexpr std::string_view kCoordinatorCategory = "FlowKillCoordinator";

using forkgate_test::LogLine;

// Typed log arguments, so that a text never turns into a flag by conversion.
inline platform::LogValue text(std::string value) { return value; }
inline platform::LogValue integer(std::int64_t value) { return value; }
inline platform::LogValue flag(bool value) { return value; }

inline LogLine proxyLine(platform::LogLevel level, std::string format,
                         std::vector<platform::LogValue> arguments = {}) {
  return {std::string(kProxyCategory), level, std::move(format), std::move(arguments)};
}
inline LogLine coordinatorLine(platform::LogLevel level, std::string format,
                               std::vector<platform::LogValue> arguments = {}) {
  return {std::string(kCoordinatorCategory), level, std::move(format), std::move(arguments)};
}

// A fresh simulated OS with a provider attached to its proxy host, and the shared coordinator
// reset, so no test sees what another left behind.
class ProxyProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    system.extensionHost().attachProxy(provider);
    FlowKillCoordinator::shared().resetState();
    system.logSink().clear();
  }
  void TearDown() override { FlowKillCoordinator::shared().resetState(); }

  void writeRules(const std::string& json) {
    ASSERT_TRUE(system.files().writeFile(kRulesFilePath, json));
  }
  // The table the host application had written before a change, loaded as a start would.
  void startWith(const std::string& json) {
    writeRules(json);
    provider->loadRulesFromSharedFile();
    system.runUntilIdle();
    takeLines();
  }

  // Every record written since the last call, from any logger.
  std::vector<LogLine> takeLines() {
    std::vector<LogLine> lines;
    for (const platform::LogRecord& record : system.logSink().take()) {
      EXPECT_EQ(record.subsystem, "io.veltrow.Forkgate.Extension");
      lines.push_back(forkgate_test::logLineOf(record));
    }
    return lines;
  }
  // The records of one logger only, since the last call.
  std::vector<LogLine> takeLines(std::string_view category) {
    std::vector<LogLine> lines;
    for (LogLine& line : takeLines()) {
      if (line.category == category) lines.push_back(std::move(line));
    }
    return lines;
  }

  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  std::shared_ptr<TransparentProxyProvider> provider = TransparentProxyProvider::create();
};

}  // namespace forkgate
