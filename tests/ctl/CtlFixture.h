#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ctl/CtlRun.h"
#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/EventLoop.h"
#include "support/PeerUsers.h"
#include "support/Synchronization.h"
#include "support/SystemBus.h"
#include "support/TemporaryDirectory.h"

namespace forkgate_test {

constexpr const char* kRulesChangedName = "io.veltrow.Forkgate.rulesChanged";

// A folder like /tmp (sticky, writable by everyone) holding the extension's files, a
// registration that names "daemon" the host user, and forkgatectl's environment pointing at
// them. The bus is the test's system bus (SystemBus.h), started by the tests that watch the
// signal.
class CtlFixture : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory.path().empty());
    ASSERT_EQ(::chmod(directory.path().c_str(), 01777), 0);
    registerHostUser(R"({"hostUser": "daemon"})");
    environment = {{"FORKGATE_RULES_FILE", rulesPath()},
                   {"FORKGATE_ACTIVITY_LOG", directory / "activitylog.json"},
                   {"FORKGATE_FAILURES_FILE", directory / "connection_failures.json"},
                   {"FORKGATE_PROVIDER_SOCKET", directory / "provider.sock"},
                   {"FORKGATE_REGISTRATION", directory / "registration.json"},
                   {"FORKGATE_BUS_ADDRESS", "unix:path=" + (directory / "no-bus")}};
  }

  void registerHostUser(const std::string& registration) {
    ASSERT_TRUE(writeBytes(directory / "registration.json", registration));
    ASSERT_EQ(::chmod((directory / "registration.json").c_str(), 0644), 0);
  }

  std::string rulesPath() const { return directory / "rules.json"; }

  // The rules file as the tests decode it; null when it is missing or not JSON.
  nlohmann::json rulesDocument() const {
    return nlohmann::json::parse(readBytes(rulesPath()), nullptr, false);
  }

  // A rules file with these bytes, owned by root, mode 0644.
  void writeRules(const std::string& bytes) const {
    ASSERT_TRUE(writeBytes(rulesPath(), bytes));
    ASSERT_EQ(::chmod(rulesPath().c_str(), 0644), 0);
  }

  CtlResult ctl(const std::vector<std::string>& arguments,
                std::optional<std::uint32_t> uid = std::nullopt) const {
    return runCtl(arguments, environment, uid);
  }

  // Starts the test's system bus and counts the rules-changed signals that reach an observer on
  // it; skips the test where that bus cannot run. The test goes on only once `bus` is set.
  void startBus() {
    if (const std::string reason = SystemBus::unavailableReason(); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    auto started = std::make_unique<SystemBus>();
    ASSERT_TRUE(started->ready()) << "the system bus did not start";
    bus = std::move(started);
    environment["FORKGATE_BUS_ADDRESS"] = bus->address();
    center = std::make_unique<linuxhost::DBusNotificationCenter>(loop, bus->address());
    center->addObserver(kRulesChangedName, [this] { signals.add(); });
  }

  void TearDown() override {
    center.reset();
    bus.reset();
  }

  TemporaryDirectory directory;
  CtlEnvironment environment;
  linuxhost::EventLoop loop;
  std::unique_ptr<SystemBus> bus;
  std::unique_ptr<linuxhost::DBusNotificationCenter> center;
  EventCount signals;
};

}  // namespace forkgate_test
