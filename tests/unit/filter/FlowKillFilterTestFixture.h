#pragma once

// What the filter's tests share: a simulated OS with a few applications, a fresh coordinator
// state, and the filter's log lines as (level, format, arguments).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/FlowKillCoordinator.h"
#include "filter/FlowKillFilterProvider.h"
#include "platform/Log.h"
#include "platform/NEFilter.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "support/LogLine.h"

namespace platform {

inline void PrintTo(const NEFilterNewFlowVerdict& verdict, std::ostream* out) {
  static constexpr const char* names[] = {"allow", "drop", "filterData"};
  *out << names[static_cast<int>(verdict.kind)];
  if (verdict.kind == NEFilterNewFlowVerdict::Kind::filterData) {
    *out << "(in=" << verdict.filterInbound << "/" << verdict.peekInboundBytes
         << " out=" << verdict.filterOutbound << "/" << verdict.peekOutboundBytes << ")";
  }
}

inline void PrintTo(const NEFilterDataVerdict& verdict, std::ostream* out) {
  static constexpr const char* names[] = {"allow", "drop", "data"};
  *out << names[static_cast<int>(verdict.kind)];
  if (verdict.kind == NEFilterDataVerdict::Kind::data) {
    *out << "(pass=" << verdict.passBytes << " peek=" << verdict.peekBytes << ")";
  }
}

}  // namespace platform

namespace forkgate::filter_test {

inline constexpr std::string_view kSubsystem = "io.veltrow.Forkgate.Extension";
inline constexpr std::string_view kFilterCategory = "FlowKillFilter";

using forkgate_test::LogLine;

template <class T>
platform::LogValue logValue(const T& value) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<std::int64_t>(value);
  } else {
    return std::string(std::string_view(value));
  }
}

template <class... Args>
LogLine debugLine(std::string format, const Args&... args) {
  return {std::string(kFilterCategory),
          platform::LogLevel::debug,
          std::move(format),
          {logValue(args)...}};
}

template <class... Args>
LogLine infoLine(std::string format, const Args&... args) {
  return {std::string(kFilterCategory),
          platform::LogLevel::info,
          std::move(format),
          {logValue(args)...}};
}

template <class... Args>
LogLine errorLine(std::string format, const Args&... args) {
  return {std::string(kFilterCategory),
          platform::LogLevel::error,
          std::move(format),
          {logValue(args)...}};
}

// The bundle directory and executable of a test application.
inline std::string bundleDirectoryOf(std::string_view name) {
  return "/Applications/" + std::string(name) + ".app";
}
inline std::string executableOf(std::string_view name) {
  return bundleDirectoryOf(name) + "/Contents/MacOS/" + std::string(name);
}

inline constexpr std::uint32_t kUserId = 501;

class FlowKillFilterTest : public ::testing::Test {
 protected:
  FlowKillFilterTest() {
    // The coordinator outlives every test; each test starts from its constructed state.
    FlowKillCoordinator::shared().resetState();
    system.logSink().clear();
  }
  ~FlowKillFilterTest() override { FlowKillCoordinator::shared().resetState(); }

  // An application process whose executable lies in bundle `name`.app with `bundleId`.
  platform::Data addApp(std::int32_t pid, std::string_view name, const std::string& bundleId,
                        std::int32_t ppid = 1) {
    system.bundles().addBundle(bundleDirectoryOf(name), bundleId);
    return addProcess(pid, ppid, executableOf(name));
  }

  // A process outside any bundle, or without a readable path.
  platform::Data addProcess(std::int32_t pid, std::int32_t ppid, std::optional<std::string> path) {
    system.processes().addProcess({pid, ppid, kUserId, std::move(path)});
    return sim::auditTokenFor(pid, kUserId);
  }

  // The filter's log lines since the last call; the subsystem is checked on the way.
  std::vector<LogLine> takeFilterLog() {
    std::vector<LogLine> lines;
    for (const platform::LogRecord& record : system.logSink().take()) {
      if (record.category != kFilterCategory) continue;
      EXPECT_EQ(record.subsystem, kSubsystem) << record.format;
      lines.push_back(forkgate_test::logLineOf(record));
    }
    return lines;
  }

  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  FlowKillCoordinator& coordinator = FlowKillCoordinator::shared();
  std::shared_ptr<FlowKillFilterProvider> provider = std::make_shared<FlowKillFilterProvider>();
};

}  // namespace forkgate::filter_test
