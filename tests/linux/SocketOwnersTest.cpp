// Who opened a flow's socket, on the real kernel: the BPF capture attached to a cgroup of the
// test's own, and the sock_diag and /proc fallback.
#include "process/LinuxSocketOwners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "platform/Log.h"
#include "process/ApplicationResolver.h"
#include "process/CgroupRoot.h"
#include "process/DesktopEntryIndex.h"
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
using Afterwards = forkgate_test::CgroupClient::Afterwards;

// Checks who is named as the owner of a socket by having child processes in a cgroup open real
// loopback connections and comparing each answer with facts the parent already holds. A test first
// builds the lookup object, then starts a client held back until act(), reads its start time from
// /proc, lets it go and asks about the flow it opened. That order matters: a capture attached
// after the socket opened would have missed it. Reaping the client before asking again separates
// what was captured from what /proc can still tell. The uid below differs from root's, so an
// answer giving the real uid would fail.
constexpr uid_t kClientEffectiveUid = 65534;

// The address bytes are in network order but the port is in host order, as localPortOf returns it.
// For IPv4 the first four bytes are written, and the rest keep what FlowAddress gives them.
linuxhost::FlowAddress loopback(int family, std::uint16_t port) {
  linuxhost::FlowAddress address;
  address.family = static_cast<sa_family_t>(family);
  if (family == AF_INET6) {
    std::memcpy(address.bytes.data(), &in6addr_loopback, sizeof in6addr_loopback);
  } else {
    // htonl lays the constant out in memory as 127, 0, 0, 1, whatever the machine's byte order.
    const in_addr_t host = htonl(INADDR_LOOPBACK);
    std::memcpy(address.bytes.data(), &host, sizeof host);
  }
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

// The socket's family and the server it reaches: an IPv6 socket may reach an IPv4 server through
// a v4-mapped address, and its flow is then IPv4.
enum class Stack { ipv4, ipv6, dualToIpv4 };

// For dualToIpv4 this differs from the family openFlow gives the socket: the socket is AF_INET6
// while the flow is AF_INET.
int flowFamilyOf(Stack stack) { return stack == Stack::ipv6 ? AF_INET6 : AF_INET; }

// Runs inside the client process. Any failing step gives -1; otherwise the result is the port the
// kernel holds for the socket, from 1 to 65535.
int openFlow(Opening opening, Stack stack, std::uint16_t serverPort) {
  const bool tcp = opening == Opening::tcpConnect;
  const int family = stack == Stack::ipv4 ? AF_INET : AF_INET6;
  const int fd = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  forkgate_test::AnyFamilyAddress server = forkgate_test::loopbackAddress(family, serverPort);
  if (stack == Stack::dualToIpv4) {
    auto* mapped = reinterpret_cast<sockaddr_in6*>(&server.storage);
    const in_addr_t host = htonl(INADDR_LOOPBACK);
    std::memset(&mapped->sin6_addr, 0, sizeof mapped->sin6_addr);
    mapped->sin6_addr.s6_addr[10] = mapped->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped->sin6_addr.s6_addr[12], &host, sizeof host);
  }
  if (fd < 0) return -1;
  // Port 0 makes the kernel choose a port at bind, so the socket has one before connect. Without
  // this step it would be the udpConnectUnbound case, where the port comes during connect.
  if (opening == Opening::udpConnectAfterBind) {
    const forkgate_test::AnyFamilyAddress any = forkgate_test::loopbackAddress(family, 0, true);
    if (::bind(fd, any.get(), any.length) != 0) return -1;
  }
  const char datagram[] = "hello";
  if (opening == Opening::udpSend) {
    if (::sendto(fd, datagram, sizeof datagram, 0, server.get(), server.length) < 0) return -1;
  } else {
    if (::connect(fd, server.get(), server.length) != 0) return -1;
    // Connecting a UDP socket sends nothing, so a datagram follows to make real traffic; for TCP
    // the handshake has already done so.
    if (!tcp && ::send(fd, datagram, sizeof datagram, 0) < 0) return -1;
  }
  // Read last because an unbound socket gets its port from the connect or sendto above.
  return localPortOf(fd);
}

// The expected path for clients that do not exec, since they still run the test's own binary. It
// is empty when the link cannot be read.
std::string thisExecutable() {
  return linuxhost::readExecutablePath("/proc", ::getpid()).value_or(std::string());
}

// Each test gets a fresh fixture, and so its own cgroup and listening sockets. Lookups and clients
// are locals of the tests, so they are gone before the cgroup member is destroyed.
class SocketOwnersTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests may use the
  // cgroup pointer without checking it.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups and BPF";
    const std::optional<std::string> root = linuxhost::cgroupV2Root();
    ASSERT_TRUE(root.has_value());
    cgroup = ChildCgroup::create(*root, "owners");
    ASSERT_NE(cgroup, nullptr);
    for (const forkgate_test::LoopbackServers* of : {&servers, &servers6}) {
      ASSERT_GE(of->tcp, 0);
      ASSERT_GE(of->udp, 0);
    }
  }

  // The ways of looking owners up that this build has: a build without the BPF tool chain has
  // the fallback only; one with it must also capture.
  static std::vector<bool> captureSettings() {
    if (linuxhost::KernelSocketCapture::isBuiltIn()) return {true, false};
    return {false};
  }

  // Needs the cgroup made by SetUp. Pointing the capture at it makes the clients' sockets the ones
  // of interest, not those of the whole machine.
  linuxhost::SocketOwnersOptions options(bool capture) const {
    linuxhost::SocketOwnersOptions chosen;
    chosen.cgroupDirectory = cgroup->path();
    chosen.kernelCapture = capture;
    return chosen;
  }

  // Returns void because the ASSERT macros need it. A fatal failure leaves this helper alone, so
  // the caller's loop goes on to its next directory.
  void connectAndExitAtOnce(const std::string& base);

  std::unique_ptr<ChildCgroup> cgroup;
  forkgate_test::LoopbackServers servers;
  forkgate_test::LoopbackServers servers6{AF_INET6};
};

// The flow is seen from the client: local is its port, remote the server's. The family is that of
// the flow, so a v4-mapped connection is described with AF_INET.
linuxhost::FlowTuple flowOf(Opening opening, std::uint16_t localPort, std::uint16_t serverPort,
                            int family = AF_INET) {
  linuxhost::FlowTuple flow;
  flow.protocol = opening == Opening::tcpConnect ? IPPROTO_TCP : IPPROTO_UDP;
  flow.local = loopback(family, localPort);
  flow.remote = loopback(family, serverPort);
  return flow;
}

TEST_F(SocketOwnersTest, EachWayOfOpeningAFlowIsAttributedToItsProcess) {
  const std::pair<Opening, Stack> openings[] = {
      {Opening::tcpConnect, Stack::ipv4},
      {Opening::udpSend, Stack::ipv4},
      {Opening::udpConnectAfterBind, Stack::ipv4},
      {Opening::udpConnectUnbound, Stack::ipv4},
      {Opening::tcpConnect, Stack::ipv6},
      {Opening::udpSend, Stack::ipv6},
      {Opening::udpConnectAfterBind, Stack::ipv6},
      {Opening::tcpConnect, Stack::dualToIpv4},
      {Opening::udpSend, Stack::dualToIpv4},
      {Opening::udpConnectAfterBind, Stack::dualToIpv4},
  };
  const char* stackNames[] = {", IPv4", ", IPv6", ", IPv6 socket to an IPv4 server"};
  for (const bool capture : captureSettings()) {
    linuxhost::LinuxSocketOwners owners(options(capture));
    ASSERT_EQ(owners.capturing(), capture);
    for (const std::pair<Opening, Stack>& entry : openings) {
      const Opening opening = entry.first;  // named, not bound: a lambda below captures them
      const Stack stack = entry.second;
      const int family = flowFamilyOf(stack);
      SCOPED_TRACE(std::string(nameOf(opening)) + stackNames[static_cast<int>(stack)] +
                   (capture ? ", captured" : ", fallback"));
      const forkgate_test::LoopbackServers& server = family == AF_INET6 ? servers6 : servers;
      const std::uint16_t serverPort =
          localPortOf(opening == Opening::tcpConnect ? server.tcp : server.udp);
      CgroupClient client(
          cgroup->path(),
          [&] {
            if (::seteuid(kClientEffectiveUid) != 0) return -1;
            return openFlow(opening, stack, serverPort);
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
          flowOf(opening, static_cast<std::uint16_t>(*localPort), serverPort, family);
      // The capture also knows the client's process: forked by this one, which it never saw
      // execute (it ran before the capture), so with no image of its own.
      const auto withoutExec = [&](std::optional<linuxhost::SocketOwner> owner) {
        if (!owner) return owner;
        EXPECT_EQ(owner->exec.has_value(), capture);
        if (owner->exec) {
          EXPECT_EQ(linuxhost::ticksOf(owner->exec->startNs), stat->startTime);
          EXPECT_EQ(owner->exec->image, std::nullopt);
          EXPECT_EQ(owner->exec->starter.value_or(linuxhost::ExecStarter{}).pid, ::getpid());
        }
        EXPECT_FALSE(owner->traced);
        owner->exec.reset();
        return owner;
      };
      EXPECT_EQ(withoutExec(owners.ownerOf(flow)), expected);
      // Once the process and its socket are gone only the capture still knows; a UDP socket
      // connected before it had a port was recorded by its cookie alone, found while it exists.
      client.reap();
      const bool outlives = capture && opening != Opening::udpConnectUnbound;
      EXPECT_EQ(withoutExec(owners.ownerOf(flow)),
                outlives ? std::optional(expected) : std::nullopt);
    }
  }
}

TEST_F(SocketOwnersTest, FallbackIsLoggedOnceWithItsReason) {
  platform::CapturingLogSink sink;
  platform::LogSink* before = platform::setLogSink(&sink);
  { linuxhost::LinuxSocketOwners owners(options(false)); }
  // The old sink goes back before anything is checked, so later logging cannot reach this local
  // one after it is destroyed. The lookup object above lives and dies entirely while the capturing
  // sink is set.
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
  // Comparing whole lists makes a second line fail as surely as a missing one. The format and its
  // argument are compared separately, unformatted.
  EXPECT_EQ(lines, expected);
}

TEST_F(SocketOwnersTest, FlowOfNoKnownSocketHasNoOwner) {
  for (const bool capture : captureSettings()) {
    linuxhost::LinuxSocketOwners owners(options(capture));
    ASSERT_EQ(owners.capturing(), capture);
    // Relies on no loopback socket running from port 1 to port 2. The streamed value tells which
    // setting failed.
    EXPECT_EQ(owners.ownerOf(flowOf(Opening::tcpConnect, 1, 2)), std::nullopt) << capture;
    EXPECT_EQ(owners.ownerOf(flowOf(Opening::udpSend, 1, 2)), std::nullopt) << capture;
  }
}

// A copy of bash at Name.app/Contents/MacOS/Name, the bundle naming the identifier; empty when
// it could not be made.
std::string installBash(const forkgate_test::TemporaryDirectory& directory, const std::string& name,
                        const char* identifier) {
  // The name "Quick" gives Quick.app/Contents/MacOS/Quick. Bash is copied, not linked, because
  // /proc would show a link's target as the executable and the bundle would be lost from the path.
  const std::string bundle = directory / (name + ".app");
  const std::string program = bundle + "/Contents/MacOS/" + name;
  std::error_code error;
  std::filesystem::create_directories(bundle + "/Contents/MacOS", error);
  // The error of creating the directories needs no check of its own: with the directory missing,
  // writing the plist fails and the result is empty.
  if (!forkgate_test::writeBytes(
          bundle + "/Contents/Info.plist",
          forkgate_test::identifierPlist(forkgate_test::PlistFormat::binary, identifier)) ||
      !std::filesystem::copy_file("/bin/bash", program, error)) {
    return {};
  }
  return program;
}

// The client's local port of the next connection to the listener; 0 when none came.
std::uint16_t acceptedPeerPort(int listener) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  // Blocks until a connection is queued. A finished handshake stays in the queue after its client
  // exits, so the port can be read even then.
  const int accepted =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (accepted < 0) return 0;
  ::close(accepted);
  return ntohs(peer.sin_port);
}

// A client that runs a program in the cgroup; the connections it makes are its only answer
// (exec closes the answer pipe).
std::unique_ptr<CgroupClient> runInCgroup(const std::string& cgroup, const std::string& program,
                                          const std::string& script) {
  // The callable holds copies of both strings, since callers pass temporaries that may be gone
  // once this function returns.
  return std::make_unique<CgroupClient>(
      cgroup,
      [program, script] {
        const char* arguments[] = {program.c_str(), "-c", script.c_str(), nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(arguments));
        // Reached when execv fails; on success the new program has replaced this code.
        return -1;
      },
      Afterwards::exit);
}

// Bash inside an application bundle connects and exits before anyone asks: installed on the
// root file system, and on a tmpfs mounted below another mount (the path walk crosses both).
TEST_F(SocketOwnersTest, ProcessThatConnectsAndExitsAtOnceKeepsItsIdentity) {
  // The owner is asked for after the process has ended, when /proc has no entry for it, so the
  // fallback could not answer.
  if (!linuxhost::KernelSocketCapture::isBuiltIn()) GTEST_SKIP() << "built without the capture";
  for (const std::string base : {"", "/dev/shm"}) {
    // The empty base stands for the default temporary directory and is not a path to test; a
    // system without /dev/shm skips that round.
    if (!base.empty() && !std::filesystem::is_directory(base)) continue;
    SCOPED_TRACE(base);
    connectAndExitAtOnce(base);
  }
}

void SocketOwnersTest::connectAndExitAtOnce(const std::string& base) {
  forkgate_test::TemporaryDirectory directory(base);
  ASSERT_FALSE(directory.path().empty());
  const std::string program = installBash(directory, "Quick", "io.example.Quick");
  ASSERT_FALSE(program.empty());
  const std::uint16_t serverPort = localPortOf(servers.tcp);
  linuxhost::LinuxSocketOwners owners(options(true));
  ASSERT_TRUE(owners.capturing());
  const std::unique_ptr<CgroupClient> client = runInCgroup(
      cgroup->path(), program, "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(serverPort));
  const pid_t pid = client->pid();
  const std::optional<linuxhost::ProcessStat> stat = linuxhost::readProcessStat("/proc", pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(client->act(), std::nullopt);
  const std::uint16_t clientPort = acceptedPeerPort(servers.tcp);
  ASSERT_NE(clientPort, 0);
  client->reap();

  const std::optional<linuxhost::SocketOwner> owner =
      owners.ownerOf(flowOf(Opening::tcpConnect, clientPort, serverPort));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->pid, pid);
  EXPECT_EQ(owner->euid, 0u);
  EXPECT_EQ(owner->startTime, stat->startTime);
  EXPECT_EQ(owner->executablePath, program);

  linuxhost::LinuxBundleReader bundles;
  linuxhost::DesktopEntryIndex desktopEntries(linuxhost::DesktopEntryIndex::Options{.folders = {}});
  linuxhost::ApplicationResolver resolver(bundles, desktopEntries);
  linuxhost::LinuxProcessInfo processes;
  // What the kernel saw at the exec: the program file itself, loaded cleanly.
  struct stat executed {};
  ASSERT_EQ(::stat(program.c_str(), &executed), 0);
  linuxhost::FlowSourceIdentities identities(resolver, processes,
                                             [&executed](pid_t, std::uint64_t, const std::string&) {
                                               linuxhost::ExecFacts facts;
                                               facts.device = executed.st_dev;
                                               facts.inode = executed.st_ino;
                                               return facts;
                                             });
  const linuxhost::FlowSourceIdentity identity = identities.identify(*owner);
  EXPECT_EQ(identity.signingIdentifier, "io.example.Quick");
  EXPECT_EQ(identity.auditToken, linuxhost::auditTokenOf(*owner));
  // The process is gone, yet its token's pid still leads to its executable.
  std::array<char, 1024> path{};
  ASSERT_GT(processes.pidPath(pid, path.data(), path.size()), 0);
  EXPECT_EQ(std::string(path.data()), program);
  EXPECT_EQ(linuxhost::LinuxProcessInfo().pidPath(pid, path.data(), path.size()), 0);
}

// One process, two images: each connection goes to the program that made it.
TEST_F(SocketOwnersTest, ProcessThatExecsAnotherProgramIsAttributedToEachImageInTurn) {
  if (!linuxhost::KernelSocketCapture::isBuiltIn()) GTEST_SKIP() << "built without the capture";
  forkgate_test::TemporaryDirectory directory;
  const std::string launcher = installBash(directory, "Launcher", "io.example.Launcher");
  const std::string launched = installBash(directory, "Launched", "io.example.Launched");
  ASSERT_FALSE(launcher.empty());
  ASSERT_FALSE(launched.empty());
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(localPortOf(servers.tcp));
  linuxhost::LinuxSocketOwners owners(options(true));
  ASSERT_TRUE(owners.capturing());
  // The first exec only opens descriptor 3 and the shell carries on; the second replaces it with
  // the other copy under the same pid. The single quotes pass the inner command on as one
  // argument.
  const std::unique_ptr<CgroupClient> client = runInCgroup(
      cgroup->path(), launcher, connect + "; exec " + launched + " -c '" + connect + "'");
  EXPECT_EQ(client->act(), std::nullopt);
  // The launcher's connect completes before it execs, so its connection is first in the queue and
  // the ports come out in the order of the images.
  const std::uint16_t first = acceptedPeerPort(servers.tcp);
  const std::uint16_t second = acceptedPeerPort(servers.tcp);
  client->reap();
  const std::uint16_t serverPort = localPortOf(servers.tcp);
  struct Case {
    std::uint16_t clientPort;
    std::string program;
  };
  for (const Case& c : {Case{first, launcher}, Case{second, launched}}) {
    const std::optional<linuxhost::SocketOwner> owner =
        owners.ownerOf(flowOf(Opening::tcpConnect, c.clientPort, serverPort));
    ASSERT_TRUE(owner.has_value()) << c.program;
    // Both connections share one pid and start time, so the path is what tells the images apart.
    // Looking up the first after the exec shows that its record was not overwritten.
    EXPECT_EQ(owner->executablePath, c.program);
  }
}

}  // namespace
