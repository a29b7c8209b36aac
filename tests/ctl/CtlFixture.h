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
#include "support/PrivateBus.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace forkgate_test {

constexpr const char* kRulesChangedName = "io.veltrow.Forkgate.rulesChanged";

// A folder like /tmp (sticky, writable by everyone) holding the extension's files, a
// registration that names "daemon" the host user, and forkgatectl's environment pointing at
// them. The bus is a private one, started by the tests that watch the signal.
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

  // Starts the private bus and counts the rules-changed signals that reach an observer on it.
  void startBus() {
    bus = std::make_unique<PrivateBus>(false);
    ASSERT_TRUE(bus->ready()) << "the private dbus-daemon did not start";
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
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<linuxhost::DBusNotificationCenter> center;
  EventCount signals;
};

}  // namespace forkgate_test
