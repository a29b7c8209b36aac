#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ctl/CtlFixture.h"
#include "support/NetworkNamespace.h"

namespace {

using forkgate_test::CtlFixture;
using forkgate_test::CtlProcess;
using forkgate_test::NetworkNamespace;
using Clock = std::chrono::steady_clock;

class VpnWatchTest : public CtlFixture {
 protected:
  // The rules file's "vpnConnected", or none while it has none (or cannot be read).
  std::optional<bool> vpnConnected() const {
    const nlohmann::json document = rulesDocument();
    if (!document.is_object() || !document.contains("vpnConnected")) return std::nullopt;
    return document["vpnConnected"].get<bool>();
  }

  // Polls the file until it holds `connected`; the time it took, or none within the bound.
  std::optional<Clock::duration> waitForVpnConnected(bool connected, Clock::time_point since) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (vpnConnected() == connected) return Clock::now() - since;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

  // Sets the link's administrative state from inside the namespace (SIOCSIFFLAGS, which
  // returns once the kernel has changed the link and sent its event), then waits for the file
  // to follow and records the time from that call to the file holding the new state.
  void setLinkAndMeasure(const NetworkNamespace& ns, const char* link, bool up, const char* label) {
    Clock::time_point before;
    bool changed = false;
    std::thread inside([&] {
      const forkgate_test::NamespaceReturn back;
      if (!ns.enter()) return;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq request{};
      std::strncpy(request.ifr_name, link, IFNAMSIZ - 1);
      if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags =
            static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
        before = Clock::now();
        changed = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
      }
      if (fd >= 0) ::close(fd);
    });
    inside.join();
    ASSERT_TRUE(changed) << "could not set " << link << (up ? " up" : " down");
    const std::optional<Clock::duration> took = waitForVpnConnected(up, before);
    ASSERT_TRUE(took) << "vpnConnected did not become " << up;
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(*took).count();
    // A figure for the record, not an assertion: measured on a shared machine.
    std::cout << "[ figure   ] link " << label << " -> file holds it: " << microseconds << " us\n";
    RecordProperty(std::string("link_") + label + "_microseconds", std::to_string(microseconds));
  }
};

TEST_F(VpnWatchTest, TheFileFollowsTheLinkDownAndUpAndEachChangeIsSignalled) {
  std::unique_ptr<NetworkNamespace> ns = NetworkNamespace::create("ctlvpn");
  if (!ns) GTEST_SKIP() << "network namespaces need root and iproute2";
  ASSERT_TRUE(ns->ip("link add fgvpn0 type veth peer name fgvpn0peer"));
  ASSERT_TRUE(ns->ip("link set fgvpn0peer up"));
  ASSERT_TRUE(ns->ip("link set fgvpn0 up"));
  startBus();
  if (!bus) return;
  writeRules(R"({"rules": {"com.example.app": "direct"}, "hostApp": 1})");

  CtlProcess watch({"vpn", "watch", "fgvpn0"}, environment, std::nullopt, ns->name());
  ASSERT_TRUE(watch.waitForOutput(" fgvpn0 up: vpnConnected true\n")) << watch.soFar().err;
  EXPECT_EQ(vpnConnected(), true);
  ASSERT_TRUE(signals.waitFor(1));

  for (int round = 0; round < 5; ++round) {
    setLinkAndMeasure(*ns, "fgvpn0", false, "down");
    ASSERT_TRUE(signals.waitFor(2 + 2 * round));
    setLinkAndMeasure(*ns, "fgvpn0", true, "up");
    ASSERT_TRUE(signals.waitFor(3 + 2 * round));
  }
  // A link that goes away is a VPN that is down. (A veth link is running while its peer is up.)
  ASSERT_TRUE(ns->ip("link del fgvpn0"));
  ASSERT_TRUE(waitForVpnConnected(false, Clock::now()));
  ASSERT_TRUE(signals.waitFor(12));

  watch.stop();
  EXPECT_EQ(rulesDocument(), (nlohmann::json{{"rules", {{"com.example.app", "direct"}}},
                                             {"hostApp", 1},
                                             {"vpnConnected", false}}));
  EXPECT_EQ(watch.soFar().err, "");
}

// A name that no link has when the watch starts is a mistake (a typo would hold the VPN down
// for good): refused, and the file is not touched. So are names no link can have.
TEST_F(VpnWatchTest, ALinkMissingAtTheStartOrABadNameIsRefusedAndWritesNothing) {
  std::unique_ptr<NetworkNamespace> ns = NetworkNamespace::create("ctlvpn");
  if (!ns) GTEST_SKIP() << "network namespaces need root and iproute2";
  const std::string before = R"({"rules": {}, "vpnConnected": true})";
  writeRules(before);
  struct RefusalCase {
    std::string interface;
    std::string err;
  };
  const RefusalCase cases[] = {
      {"nosuchif0",
       "forkgatectl: no interface \"nosuchif0\" here (ip link lists them); the rules file is left "
       "as it was\n"},
      {"a/b", "forkgatectl: \"a/b\" is not an interface name\n"},
      {"", "forkgatectl: \"\" is not an interface name\n"},
      {"sixteencharslong", "forkgatectl: \"sixteencharslong\" is not an interface name\n"},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.interface);
    CtlProcess watch({"vpn", "watch", refusal.interface}, environment, std::nullopt, ns->name());
    EXPECT_EQ(watch.finish(), (forkgate_test::CtlResult{2, "", refusal.err}));
    EXPECT_EQ(forkgate_test::readBytes(rulesPath()), before);
    EXPECT_FALSE(std::filesystem::exists(rulesPath() + ".lock"));
  }
  EXPECT_EQ(ctl({"vpn", "watch"}),
            (forkgate_test::CtlResult{2, "", "forkgatectl: usage: forkgatectl vpn watch IFACE\n"}));
  EXPECT_EQ(ctl({"vpn", "watch", "fgvpn9"}, forkgate_test::kOtherUid).exitCode, 4);
}

// A link that is there but down is a VPN that is down; a state not sent to a bus that is not
// there is said on standard error, after the state line, and the watch goes on.
TEST_F(VpnWatchTest, ALinkThatIsDownIsWrittenAndAFailedSignalDoesNotEndTheWatch) {
  std::unique_ptr<NetworkNamespace> ns = NetworkNamespace::create("ctlvpn");
  if (!ns) GTEST_SKIP() << "network namespaces need root and iproute2";
  ASSERT_TRUE(ns->ip("link add fgvpn9 type veth peer name fgvpn9peer"));
  writeRules(R"({"rules": {}, "vpnConnected": true})");
  CtlProcess watch({"vpn", "watch", "fgvpn9"}, environment, std::nullopt, ns->name());
  ASSERT_TRUE(watch.waitForOutput(" fgvpn9 down: vpnConnected false\n")) << watch.soFar().err;
  EXPECT_EQ(vpnConnected(), false);
  EXPECT_TRUE(watch.waitForError(" fgvpn9 down: the rules file " + rulesPath() +
                                 " changed, but the rules-changed signal could not be sent"))
      << watch.soFar().err;
  ASSERT_TRUE(ns->ip("link set fgvpn9peer up"));
  ASSERT_TRUE(ns->ip("link set fgvpn9 up"));
  ASSERT_TRUE(waitForVpnConnected(true, Clock::now()));
  ASSERT_TRUE(watch.waitForOutput(" fgvpn9 up: vpnConnected true\n"));
  EXPECT_TRUE(watch.waitForError(" fgvpn9 up: the rules file " + rulesPath() +
                                 " changed, but the rules-changed signal could not be sent"))
      << watch.soFar().err;
  watch.stop();
}

}  // namespace
