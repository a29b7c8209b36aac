// Who opened a flow's socket, on the real kernel: the BPF capture attached to a cgroup of the
// test's own, and the sock_diag and /proc fallback.
#include "process/LinuxSocketOwners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "platform/Log.h"
#include "process/CgroupRoot.h"
#include "process/FlowSourceIdentity.h"
#include "process/ProcessStat.h"
#include "support/CgroupClient.h"
#include "support/InfoPlists.h"
#include "support/LogLine.h"
#include "support/LoopbackSockets.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::CgroupClient;
using forkgate_test::ChildCgroup;
using forkgate_test::localPortOf;
using forkgate_test::LogLine;
using forkgate_test::socketAddress;
using Afterwards = forkgate_test::CgroupClient::Afterwards;

constexpr uid_t kClientEffectiveUid = 65534;

linuxhost::FlowAddress loopback(std::uint16_t port) {
  linuxhost::FlowAddress address;
  address.family = AF_INET;
  const in_addr_t host = htonl(INADDR_LOOPBACK);
  std::memcpy(address.bytes.data(), &host, sizeof host);
  address.port = port;
  return address;
}

// How a client opens its flow; each returns the socket's local port (the socket stays open
// until the process ends).
enum class Opening { tcpConnect, udpSend, udpConnectAfterBind, udpConnectUnbound };

const char* nameOf(Opening opening) {
  switch (opening) {
    case Opening::tcpConnect:
      return "TCP connect";
    case Opening::udpSend:
      return "UDP send on an unconnected socket";
    case Opening::udpConnectAfterBind:
      return "UDP connect of a bound socket";
    case Opening::udpConnectUnbound:
      return "UDP connect of an unbound socket";
  }
  return "?";
}

int openFlow(Opening opening, std::uint16_t serverPort) {
  const bool tcp = opening == Opening::tcpConnect;
  const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  const sockaddr_in server = socketAddress(INADDR_LOOPBACK, serverPort);
  const auto* to = reinterpret_cast<const sockaddr*>(&server);
  if (fd < 0) return -1;
  if (opening == Opening::udpConnectAfterBind) {
    const sockaddr_in any = socketAddress(INADDR_ANY, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return -1;
  }
  const char datagram[] = "hello";
  if (opening == Opening::udpSend) {
    if (::sendto(fd, datagram, sizeof datagram, 0, to, sizeof server) < 0) return -1;
  } else {
    if (::connect(fd, to, sizeof server) != 0) return -1;
    if (!tcp && ::send(fd, datagram, sizeof datagram, 0) < 0) return -1;
  }
  return localPortOf(fd);
}

std::string thisExecutable() {
  return linuxhost::readExecutablePath("/proc", ::getpid()).value_or(std::string());
}

class SocketOwnersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups and BPF";
    const std::optional<std::string> root = linuxhost::cgroupV2Root();
    ASSERT_TRUE(root.has_value());
    cgroup = ChildCgroup::create(*root, "owners");
    ASSERT_NE(cgroup, nullptr);
    ASSERT_GE(servers.tcp, 0);
    ASSERT_GE(servers.udp, 0);
  }

  linuxhost::SocketOwnersOptions options(bool capture) const {
    linuxhost::SocketOwnersOptions chosen;
    chosen.cgroupDirectory = cgroup->path();
    chosen.kernelCapture = capture;
    return chosen;
  }

  std::unique_ptr<ChildCgroup> cgroup;
  forkgate_test::LoopbackServers servers;
};

linuxhost::FlowTuple flowOf(Opening opening, std::uint16_t localPort, std::uint16_t serverPort) {
  linuxhost::FlowTuple flow;
  flow.protocol = opening == Opening::tcpConnect ? IPPROTO_TCP : IPPROTO_UDP;
  flow.local = loopback(localPort);
  flow.remote = loopback(serverPort);
  return flow;
}

TEST_F(SocketOwnersTest, EachWayOfOpeningAFlowIsAttributedToItsProcess) {
  for (const bool capture : {true, false}) {
    linuxhost::LinuxSocketOwners owners(options(capture));
    ASSERT_EQ(owners.capturing(), capture);
    for (const Opening opening : {Opening::tcpConnect, Opening::udpSend,
                                  Opening::udpConnectAfterBind, Opening::udpConnectUnbound}) {
      SCOPED_TRACE(std::string(nameOf(opening)) + (capture ? ", captured" : ", fallback"));
      const std::uint16_t serverPort =
          localPortOf(opening == Opening::tcpConnect ? servers.tcp : servers.udp);
      CgroupClient client(
          cgroup->path(),
          [&] {
            if (::seteuid(kClientEffectiveUid) != 0) return -1;
            return openFlow(opening, serverPort);
          },
          Afterwards::wait);
      const std::optional<linuxhost::ProcessStat> stat =
          linuxhost::readProcessStat("/proc", client.pid());
      ASSERT_TRUE(stat.has_value());
      const std::optional<int> localPort = client.act();
      ASSERT_TRUE(localPort.has_value());

      linuxhost::SocketOwner expected;
      expected.pid = client.pid();
      expected.euid = kClientEffectiveUid;
      expected.startTime = stat->startTime;
      expected.executablePath = thisExecutable();
      expected.ppid = ::getpid();
      const linuxhost::FlowTuple flow =
          flowOf(opening, static_cast<std::uint16_t>(*localPort), serverPort);
      EXPECT_EQ(owners.ownerOf(flow), expected);
      // Once the process and its socket are gone only the capture still knows; a UDP socket
      // connected before it had a port was recorded by its cookie alone, found while it exists.
      client.reap();
      const bool outlives = capture && opening != Opening::udpConnectUnbound;
      EXPECT_EQ(owners.ownerOf(flow), outlives ? std::optional(expected) : std::nullopt);
    }
  }
}

TEST_F(SocketOwnersTest, FallbackIsLoggedOnceWithItsReason) {
  platform::CapturingLogSink sink;
  platform::LogSink* before = platform::setLogSink(&sink);
  { linuxhost::LinuxSocketOwners owners(options(false)); }
  platform::setLogSink(before);
  std::vector<LogLine> lines;
  for (const platform::LogRecord& record : sink.records()) {
    lines.push_back(forkgate_test::logLineOf(record));
  }
  const std::vector<LogLine> expected = {
      {"SocketOwners",
       platform::LogLevel::info,
       "Socket owners come from sock_diag and /proc only: %{public}s",
       {std::string("turned off")}},
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(SocketOwnersTest, FlowOfNoKnownSocketHasNoOwner) {
  for (const bool capture : {true, false}) {
    linuxhost::LinuxSocketOwners owners(options(capture));
    ASSERT_EQ(owners.capturing(), capture);
    EXPECT_EQ(owners.ownerOf(flowOf(Opening::tcpConnect, 1, 2)), std::nullopt) << capture;
    EXPECT_EQ(owners.ownerOf(flowOf(Opening::udpSend, 1, 2)), std::nullopt) << capture;
  }
}

// A copy of bash inside an application bundle connects and exits before anyone asks.
TEST_F(SocketOwnersTest, ProcessThatConnectsAndExitsAtOnceKeepsItsIdentity) {
  forkgate_test::TemporaryDirectory directory;
  const std::string bundle = directory / "Quick.app";
  const std::string program = bundle + "/Contents/MacOS/Quick";
  ASSERT_TRUE(forkgate_test::writeBytes(
      bundle + "/Contents/Info.plist",
      forkgate_test::identifierPlist(forkgate_test::PlistFormat::binary, "io.example.Quick")));
  std::error_code error;
  std::filesystem::create_directories(bundle + "/Contents/MacOS", error);
  ASSERT_TRUE(std::filesystem::copy_file("/bin/bash", program, error)) << error.message();
  const std::uint16_t serverPort = localPortOf(servers.tcp);
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(serverPort);

  linuxhost::LinuxSocketOwners owners(options(true));
  ASSERT_TRUE(owners.capturing());
  CgroupClient client(
      cgroup->path(),
      [&] {
        const char* arguments[] = {program.c_str(), "-c", script.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(arguments));
        return -1;
      },
      Afterwards::exit);
  const pid_t pid = client.pid();
  const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", pid);
  ASSERT_TRUE(stat.has_value());
  // Exec closes the answer pipe: the connection itself is the child's answer.
  EXPECT_EQ(client.act(), std::nullopt);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int accepted =
      ::accept4(servers.tcp, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  client.reap();

  const std::optional<linuxhost::SocketOwner> owner =
      owners.ownerOf(flowOf(Opening::tcpConnect, ntohs(peer.sin_port), serverPort));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, pid);
  EXPECT_EQ(owner->euid, 0u);
  EXPECT_EQ(owner->startTime, stat->startTime);
  EXPECT_EQ(owner->executablePath, program);

  linuxhost::LinuxBundleReader bundles;
  linuxhost::LinuxProcessInfo processes;
  linuxhost::FlowSourceIdentities identities(bundles, processes);
  const linuxhost::FlowSourceIdentity identity = identities.identify(*owner);
  EXPECT_EQ(identity.signingIdentifier, "io.example.Quick");
  EXPECT_EQ(identity.auditToken, linuxhost::auditTokenOf(*owner));
  // The process is gone, yet its token's pid still leads to its executable and parent.
  std::array<char, 1024> path{};
  ASSERT_GT(processes.pidPath(pid, path.data(), path.size()), 0);
  EXPECT_EQ(std::string(path.data()), program);
  EXPECT_EQ(linuxhost::LinuxProcessInfo().pidPath(pid, path.data(), path.size()), 0);
}

}  // namespace
