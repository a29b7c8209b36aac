/*
 * Tests how network links are classified, how they are ordered into a path, and how a live monitor
 * reports that path. The first two parts feed made-up link facts and routes to plain functions and
 * need no privileges. The last builds a veth pair and a TUN device in separate namespaces, changes
 * them step by step and waits for the matching report. Reports arrive on other threads, so they go
 * through a journal guarded by a mutex, and each step first notes how many there were so that an
 * older report cannot satisfy it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/LinuxNetworkStack.h"
#include "forkgate_linux/NetworkPathRules.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "support/NetworkNamespace.h"

namespace {

using forkgate_test::NamespaceReturn;
using forkgate_test::NetworkNamespace;
using linuxhost::DefaultRoute;
using linuxhost::LinkFacts;
using platform::NWInterface;
using platform::NWInterfaceType;

// Both flags are needed for a usable link: IFF_UP is set by the administrator, while IFF_RUNNING
// says that the link is operational.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// One row of the classification table; the name also becomes part of the test's name.
struct TypeCase {
  std::string name;
  LinkFacts link;
  NWInterfaceType expected;
};
// GoogleTest finds this function by argument-dependent lookup and prints the name in place of the
// raw bytes of the structure.
void PrintTo(const TypeCase& typeCase, std::ostream* out) { *out << typeCase.name; }

// The index, name and flags are the same for each link built here, so differences in the expected
// type come only from the four arguments.
LinkFacts link(unsigned short hardwareType, std::string kind = "", int master = 0,
               bool wireless = false) {
  LinkFacts facts;
  facts.index = 7;
  facts.name = "link7";
  facts.flags = kUp;
  facts.hardwareType = hardwareType;
  facts.kind = std::move(kind);
  facts.master = master;
  facts.wireless = wireless;
  return facts;
}

class InterfaceTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(InterfaceTypeTest, FollowsTheLinkTypeKindAndRole) {
  EXPECT_EQ(linuxhost::interfaceTypeOf(GetParam().link), GetParam().expected);
}

// The hardware type alone does not decide: a veth without a master counts as wired, but the same
// link with master 4 is "other". Names may hold only letters, digits and underscores and must be
// unique, as GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(
    Links, InterfaceTypeTest,
    ::testing::Values(
        TypeCase{"NetworkCard", link(ARPHRD_ETHER), NWInterfaceType::wiredEthernet},
        TypeCase{"Wireless", link(ARPHRD_ETHER, "", 0, true), NWInterfaceType::wifi},
        TypeCase{"Loopback", link(ARPHRD_LOOPBACK), NWInterfaceType::loopback},
        TypeCase{"NamespaceVeth", link(ARPHRD_ETHER, "veth"), NWInterfaceType::wiredEthernet},
        TypeCase{"Vlan", link(ARPHRD_ETHER, "vlan"), NWInterfaceType::wiredEthernet},
        TypeCase{"Macvlan", link(ARPHRD_ETHER, "macvlan"), NWInterfaceType::wiredEthernet},
        TypeCase{"VethInAContainerBridge", link(ARPHRD_ETHER, "veth", 4), NWInterfaceType::other},
        TypeCase{"CardInABond", link(ARPHRD_ETHER, "", 4), NWInterfaceType::other},
        TypeCase{"Bridge", link(ARPHRD_ETHER, "bridge"), NWInterfaceType::other},
        TypeCase{"Bond", link(ARPHRD_ETHER, "bond"), NWInterfaceType::other},
        TypeCase{"Tap", link(ARPHRD_ETHER, "tun"), NWInterfaceType::other},
        TypeCase{"Vxlan", link(ARPHRD_ETHER, "vxlan"), NWInterfaceType::other},
        TypeCase{"Tun", link(ARPHRD_NONE, "tun"), NWInterfaceType::other},
        TypeCase{"WireGuard", link(ARPHRD_NONE, "wireguard"), NWInterfaceType::other},
        TypeCase{"Ppp", link(ARPHRD_PPP), NWInterfaceType::other}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

// Sets only what the ordering test needs; kind, master and wireless keep their defaults.
LinkFacts namedLink(int index, std::string name, unsigned short hardwareType,
                    unsigned flags = kUp) {
  LinkFacts facts;
  facts.index = index;
  facts.name = std::move(name);
  facts.flags = flags;
  facts.hardwareType = hardwareType;
  return facts;
}

std::vector<std::string> namesOf(const platform::NWPath& path) {
  std::vector<std::string> names;
  for (const NWInterface& interface : path.availableInterfaces) names.push_back(interface.name);
  return names;
}

TEST(NetworkPathOrderTest, BestDefaultRouteFirstThenOtherRoutedLinksThenTheRestByIndex) {
  const std::vector<LinkFacts> links{
      namedLink(1, "lo", ARPHRD_LOOPBACK),
      namedLink(2, "eth0", ARPHRD_ETHER),
      namedLink(3, "wlan0", ARPHRD_ETHER),
      namedLink(4, "tun0", ARPHRD_NONE),
      namedLink(5, "eth1", ARPHRD_ETHER),
      namedLink(6, "down0", ARPHRD_ETHER, IFF_UP),  // administratively up, no carrier
      namedLink(7, "off0", ARPHRD_ETHER, 0)};
  // Each row is link index, metric and address family. Link 3 appears twice and its better metric
  // of 50 counts, which puts it ahead of link 2 at 100. Link 6 has the best metric of all but is
  // not running, so it must not appear.
  const std::vector<DefaultRoute> routes{
      {2, 100, AF_INET}, {3, 600, AF_INET}, {4, 50, AF_INET6}, {3, 50, AF_INET}, {6, 1, AF_INET}};
  // wlan0 and tun0 tie at metric 50: IPv4 first.
  EXPECT_EQ(namesOf(linuxhost::pathFrom(links, routes)),
            (std::vector<std::string>{"wlan0", "tun0", "eth0", "lo", "eth1"}));
  // Without routes only the index decides, and the two links that are not running are still left
  // out.
  EXPECT_EQ(namesOf(linuxhost::pathFrom(links, {})),
            (std::vector<std::string>{"lo", "eth0", "wlan0", "tun0", "eth1"}));
  // Routes that name unknown links must not bring interfaces into the path.
  EXPECT_TRUE(linuxhost::pathFrom({}, routes).availableInterfaces.empty());
}

// Collects the paths a monitor reports, with the thread they came on.
class PathJournal {
 public:
  // Called on the threads that deliver reports while the test thread reads, hence the lock. The
  // flag is sticky: one report on the loop thread is enough to keep it set.
  void add(const platform::NWPath& path, bool onLoopThread) {
    std::lock_guard lock(mutex_);
    paths_.push_back(path.availableInterfaces);
    onLoopThread_ = onLoopThread_ || onLoopThread;
    changed_.notify_all();
  }
  // Waits (bounded) for a report equal to `wanted`, made after the first `after` reports.
  bool waitFor(const std::vector<NWInterface>& wanted, std::size_t after = 0) {
    std::unique_lock lock(mutex_);
    // The condition is checked under the lock before the first wait, so a report that came in
    // before this call is found at once. After ten seconds without a match the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (std::size_t i = after; i < paths_.size(); ++i) {
        if (paths_[i] == wanted) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller can go through it without the lock while more reports come in.
  std::vector<std::vector<NWInterface>> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  bool anyOnLoopThread() {
    std::lock_guard lock(mutex_);
    return onLoopThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<NWInterface>> paths_;
  bool onLoopThread_ = false;
};

// Text for failure messages: one bracketed group for each path, holding name:type pairs in the
// order reported.
std::string describe(const std::vector<std::vector<NWInterface>>& paths) {
  std::string text;
  for (const std::vector<NWInterface>& path : paths) {
    text += "[";
    for (const NWInterface& interface : path) {
      text += interface.name + ":" + platform::interfaceTypeName(interface.type) + " ";
    }
    text += "] ";
  }
  return text;
}

TEST(LinuxPathMonitorTest, ReportsTheUpLinksOfItsNamespaceInRouteOrderAtStartAndAtEveryChange) {
  std::unique_ptr<NetworkNamespace> space = NetworkNamespace::create("path");
  std::unique_ptr<NetworkNamespace> peer = NetworkNamespace::create("peer");
  if (!space || !peer) GTEST_SKIP() << "creating network namespaces needs root and iproute2";
  // Creates the pair with each end already in its own namespace, so neither end appears in the
  // namespace the tests started in.
  ASSERT_TRUE(forkgate_test::shell("ip link add fgeth0 netns " + space->name() +
                                   " type veth peer name fgpeer0 netns " + peer->name()));
  // A veth end has a carrier only while its peer is up, so without this fgeth0 would not be
  // running.
  ASSERT_TRUE(peer->ip("link set fgpeer0 up"));
  ASSERT_TRUE(space->ip("link set lo up"));
  ASSERT_TRUE(space->ip("addr add 10.88.0.1/24 dev fgeth0"));
  ASSERT_TRUE(space->ip("link set fgeth0 up"));
  // The order of these commands matters: the gateway is reachable only once the interface has an
  // address in its subnet and is up.
  ASSERT_TRUE(space->ip("route add default via 10.88.0.2 dev fgeth0 metric 100"));
  ASSERT_TRUE(space->ip("tuntap add dev fgtun1 mode tun"));
  ASSERT_TRUE(space->ip("link set fgtun1 up"));

  const NamespaceReturn returnHome;
  // Has to come before the device and the sockets are opened, since these belong to the namespace
  // the thread is in at that moment.
  ASSERT_TRUE(space->enter());
  // A TUN device is running while a process holds it open.
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tun, 0);
  ifreq request{};
  // The mode has to match the one the device was created with; IFF_NO_PI leaves out the extra
  // header before each packet.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copies one byte less than the field holds, and the structure was zeroed, so the name stays
  // terminated.
  std::strncpy(request.ifr_name, "fgtun1", IFNAMSIZ - 1);
  ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0);
  // Metric 10 beats the 100 of fgeth0, so the tunnel is expected first in the initial path.
  ASSERT_TRUE(space->ip("route add default dev fgtun1 metric 10"));

  linuxhost::ThreadDispatcher dispatcher(2);
  const auto loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::LinuxNetworkStack stack(dispatcher, loop);
  const std::shared_ptr<platform::NWPathMonitor> monitor = stack.makePathMonitor();
  const auto journal = std::make_shared<PathJournal>();
  // Set before start so that the first report has somewhere to go. The captured shared pointers
  // keep the journal and the loop alive for as long as the handler exists.
  monitor->setPathUpdateHandler(
      [journal, loop](const platform::NWPath& path) { journal->add(path, loop->isLoopThread()); });
  monitor->start(dispatcher.globalQueue(platform::DispatchQoS::utility));

  const NWInterface tunnel{"fgtun1", NWInterfaceType::other};
  const NWInterface wired{"fgeth0", NWInterfaceType::wiredEthernet};
  const NWInterface loopback{"lo", NWInterfaceType::loopback};
  EXPECT_TRUE(journal->waitFor({tunnel, wired, loopback})) << describe(journal->paths());
  // The start must give one report of the finished path, not a series that grows link by link.
  EXPECT_EQ(journal->paths().size(), 1u) << describe(journal->paths());

  std::size_t seen = journal->paths().size();
  ASSERT_TRUE(space->ip("route del default dev fgtun1"));
  // Without its route the tunnel drops behind: fgeth0 has the only default route left, and the
  // other two follow by index.
  EXPECT_TRUE(journal->waitFor({wired, loopback, tunnel}, seen)) << describe(journal->paths());

  seen = journal->paths().size();
  ASSERT_TRUE(space->ip("link set fgeth0 down"));
  // Taking the link down also removes its default route, so the two remaining links are ordered by
  // index alone.
  EXPECT_TRUE(journal->waitFor({loopback, tunnel}, seen)) << describe(journal->paths());

  // Only changes of the path are reported: an address of its own changes nothing here.
  seen = journal->paths().size();
  ASSERT_TRUE(space->ip("addr add 10.99.0.1/24 dev lo"));
  ::close(tun);  // the tunnel stops running
  EXPECT_TRUE(journal->waitFor({loopback}, seen)) << describe(journal->paths());
  // Exactly one new report for two changes: the added address gave none, and closing the tunnel
  // gave the one that was awaited.
  EXPECT_EQ(journal->paths().size(), seen + 1) << describe(journal->paths());

  monitor->cancel();
  seen = journal->paths().size();
  // The peer is still up, so this would bring fgeth0 back into the path. A monitor that is not
  // cancelled would have something to report here.
  ASSERT_TRUE(space->ip("link set fgeth0 up"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong report
  EXPECT_EQ(journal->paths().size(), seen) << describe(journal->paths());
  // The handler is meant to run on the queue passed to start, so that slow work in it does not
  // hold up the event loop.
  EXPECT_FALSE(journal->anyOnLoopThread());
  loop->stop();
}

}  // namespace
