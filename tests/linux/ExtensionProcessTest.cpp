#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ExtensionSandbox.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::ChildProcess;

// The extension program itself, run as a child in a network namespace of the test's own (it
// installs its rules where it runs), with its runtime and state files in a directory of the test
// and, in a sandbox, the test's registration and /var/lib: nothing of the machine's is touched.
class ExtensionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    sandbox.emplace(directory / "sandbox", registration(), false);
    ASSERT_TRUE(sandbox->ready());
  }

  // What /etc/forkgate/registration.json holds, if there is one.
  virtual std::optional<std::string> registration() const { return R"({"hostUser": "root"})"; }

  ChildProcess launch(const std::string& stderrName) {
    const std::string command = "exec env RUNTIME_DIRECTORY='" + runtime() + "' STATE_DIRECTORY='" +
                                (directory / "state") + "' '" FORKGATE_EXTENSION_PATH "' 2>'" +
                                (directory / stderrName) + "'";
    return ChildProcess::executing("/bin/sh", {"sh", "-c", command},
                                   [this] { return sandbox->enter(); });
  }

  std::string runtime() const { return directory / "run"; }
  std::string socketPath() const { return runtime() + "/provider.sock"; }
  bool socketExists() const {
    struct stat status {};
    return ::lstat(socketPath().c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
  }
  // Waits, bounded, until the extension listens on its message channel: by then it watches its
  // termination signals and holds its lock.
  bool waitForSocket() const {
    for (int turn = 0; turn < 3000; ++turn) {
      if (socketExists()) return true;
      ::usleep(10000);
    }
    return false;
  }
  // The exit status of the child, or nothing when it did not exit within the bound.
  static std::optional<int> waitForExit(pid_t pid) {
    for (int turn = 0; turn < 3000; ++turn) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }
  // The lines of the log, without their time stamps ("info  [subsystem:category] message").
  std::vector<std::string> lines(const std::string& stderrName) const {
    std::ifstream file(directory / stderrName);
    std::vector<std::string> found;
    constexpr std::size_t kStampLength = 24;  // "2026-01-05 05:26:09.123 "
    for (std::string line; std::getline(file, line);) {
      if (line.size() > kStampLength) found.push_back(line.substr(kStampLength));
    }
    return found;
  }
  static std::string readAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The messages of the lines the extension host logged, without their time stamps.
  std::vector<std::string> hostMessages(const std::string& stderrName) const {
    std::ifstream file(directory / stderrName);
    std::vector<std::string> messages;
    const std::string marker = "[io.veltrow.Forkgate.Platform:ExtensionHost] ";
    for (std::string line; std::getline(file, line);) {
      const std::size_t at = line.find(marker);
      if (at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
    }
    return messages;
  }

  forkgate_test::TemporaryDirectory directory;
  std::optional<forkgate_test::ExtensionSandbox> sandbox;
};

struct SignalCase {
  const char* name;
  int signal;
};

class ExtensionProcessSignals : public ExtensionProcessTest,
                                public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ExtensionProcessSignals, TerminationStopsEverythingAndExitsZero) {
  ChildProcess extension = launch("stderr");
  ASSERT_TRUE(extension.started());
  ASSERT_TRUE(waitForSocket());
  ASSERT_EQ(::kill(extension.pid(), GetParam().signal), 0);
  EXPECT_EQ(waitForExit(extension.pid()), 0);
  EXPECT_FALSE(socketExists());
  // The instance lock goes with a clean stop, as the channel does; the next start makes it anew.
  struct stat lock {};
  EXPECT_NE(::lstat((runtime() + "/extension.lock").c_str(), &lock), 0);
  const std::vector<std::string> messages = hostMessages("stderr");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), std::string("Stopped by ") + GetParam().name +
                                 ": providers stopped, interception rules and message channel "
                                 "removed");
}

INSTANTIATE_TEST_SUITE_P(Signals, ExtensionProcessSignals,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return info.param.name;
                         });

TEST_F(ExtensionProcessTest, SecondInstanceSaysWhyAndLeavesTheFirstRunning) {
  ChildProcess first = launch("first");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitForSocket());
  struct stat before {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &before), 0);

  ChildProcess second = launch("second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(waitForExit(second.pid()), 3);
  EXPECT_EQ(hostMessages("second"),
            std::vector<std::string>{"Another instance (pid " + std::to_string(first.pid()) +
                                     ") holds the instance lock " + runtime() +
                                     "/extension.lock; this instance exits"});

  struct stat after {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the first one's socket, never replaced
  EXPECT_EQ(::kill(first.pid(), 0), 0);
  ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(waitForExit(first.pid()), 0);
}

class ExtensionStartTest : public ExtensionProcessTest {
 protected:
  std::optional<std::string> registration() const override { return std::nullopt; }
};

// A start on a machine without a host application and without logind, as a fresh install
// meets it: what is missing there is not a fault, and the log says so at info level, with what
// it means. The one error left is the proxy's own word for a start without a provider
// configuration.
TEST_F(ExtensionStartTest, WhatAFreshMachineLacksIsNotLoggedAsAnError) {
  // Loopback and a wired link with a default route, as a machine has.
  const forkgate_test::NetworkNamespace& network = sandbox->network();
  ASSERT_TRUE(network.ip("link set lo up"));
  ASSERT_TRUE(network.ip("link add eth0 type veth peer name eth0peer"));
  ASSERT_TRUE(network.ip("link set eth0peer up"));
  ASSERT_TRUE(network.ip("link set eth0 up"));
  ASSERT_TRUE(network.ip("address add 192.0.2.2/24 dev eth0"));
  ASSERT_TRUE(network.ip("route add default via 192.0.2.1"));

  ChildProcess extension = launch("stderr");
  ASSERT_TRUE(extension.started());
  const std::string logindAbsent =
      "info  [io.veltrow.Forkgate.Platform:SleepWake] logind is not on the bus "
      "unix:path=/run/dbus/system_bus_socket (Could not get owner of name "
      "'org.freedesktop.login1': no such name); until it is, the proxy is not told of sleep and "
      "wake, so after a wake it neither reloads its configuration nor looks for VPN clients again";
  const auto hasLine = [&](const std::string& wanted) {
    for (const std::string& line : lines("stderr")) {
      if (line == wanted) return true;
    }
    return false;
  };
  ASSERT_TRUE(forkgate_test::waitUntil([&] { return hasLine(logindAbsent); }))
      << readAll(directory / "stderr");
  ASSERT_EQ(::kill(extension.pid(), SIGTERM), 0);
  EXPECT_EQ(waitForExit(extension.pid()), 0);

  EXPECT_TRUE(
      hasLine("info  [io.veltrow.Forkgate.Platform:Registration] No registration at "
              "/etc/forkgate/registration.json; using host user root, no provider "
              "configuration, no VPN configurations: only root may change the rules or "
              "ask the extension, and the rules come from the shared rules file alone"));
  std::vector<std::string> errors;
  for (const std::string& line : lines("stderr")) {
    if (line.starts_with("error ")) errors.push_back(line);
  }
  EXPECT_EQ(errors,
            std::vector<std::string>{"error [io.veltrow.Forkgate.Extension:TransparentProxy] No "
                                     "providerConfiguration available"});
}

}  // namespace
