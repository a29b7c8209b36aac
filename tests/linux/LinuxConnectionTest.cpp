/*
 * Runs TCP connections made by LinuxNetworkStack over real kernel routing and checks the states,
 * errors and bytes they report. The fixture builds two joined network namespaces once per suite;
 * each test then enters the near one before it creates its dispatcher and event loop, since new
 * threads inherit the namespace of their creator. A server on a thread of its own answers from the
 * far side, while a probe records the connection's state reports for the test to wait on. Waits
 * for a connection's results are bounded, so a lost event fails the test instead of hanging it.
 * The lifecycle tests at the end do without the namespaces and use loopback or a connection
 * cancelled before its start.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/LinuxNetworkStack.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "network/LinuxConnection.h"
#include "support/NetworkNamespace.h"
#include "support/Synchronization.h"

namespace {

using forkgate_test::NamespaceReturn;
using forkgate_test::NetworkNamespace;
using platform::Data;
using platform::NWConnection;
using platform::NWConnectionState;
using platform::NWConnectionStateKind;

// The test's network: in "near", where the connections run, a "physical" veth to "far" and a
// default route through a TUN device, as a VPN would have it; the bypass mark selects a table
// whose default route leaves by the veth. The server's address lies beyond the veth's gateway,
// so only the routing decides which way a connection goes.
constexpr const char* kPhysical = "fgphys0";
constexpr const char* kTunnel = "fgtun0";
constexpr const char* kNearAddress = "10.77.0.1";
constexpr const char* kGateway = "10.77.0.2";
// Sits on the loopback device of "far" and in no subnet of "near", so reaching it takes a default
// route: the one in table 100 for marked sockets, the tunnel's for the others.
constexpr const char* kServer = "198.51.100.10";
// Reached only when an expected event does not come; the timeouts under test are far shorter.
constexpr auto kBoundedWait = std::chrono::seconds(10);

// The interface goes by name and need not exist: one failure case passes a name that no device
// has.
platform::NWParameters boundTo(const char* interface) {
  platform::NWParameters parameters = platform::NWParameters::tcp();
  parameters.requiredInterface =
      platform::NWInterface{interface, platform::NWInterfaceType::wiredEthernet};
  return parameters;
}

// A listening socket opened inside a namespace; it stays there whichever thread uses it.
int listenIn(const NetworkNamespace& space, const char* address, std::uint16_t& port) {
  int fd = -1;
  // A socket belongs to the namespace its creating thread was in, so a short-lived thread enters
  // it and the caller's own thread stays where it is. The immediate join() makes the results
  // complete before they are read. On failure the function returns -1 and leaves the port
  // untouched.
  std::thread([&] {
    if (!space.enter()) return;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname() then tells which.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // The kernel reports the port in network byte order: on a little-endian machine, port 80 would
    // read as 20480 without the conversion.
    port = ntohs(local.sin_port);
  }).join();
  return fd;
}

// Sets bounded timeouts, so that a broken connection fails the test instead of hanging it.
void boundBlockingIo(int fd) {
  // Ten seconds and no microseconds. A call that runs out returns -1, which readToEnd() and
  // writeAll() take as the end.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Stops at the peer's end, at an error and at the receive timeout alike, so a caller has to judge
// by the bytes returned.
std::string readToEnd(int fd) {
  std::string received;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (count <= 0) return received;
    received.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take fewer bytes than offered, so each round goes on from what was taken so far.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// A server that accepts one connection and hands it to the session on a thread of its own.
class OneShotServer {
 public:
  using Session = std::function<void(int fd, const std::string& peerAddress)>;
  OneShotServer(const NetworkNamespace& space, const char* address, Session session)
      : listener_(listenIn(space, address, port_)) {
    if (listener_ < 0) return;
    thread_ = std::thread([this, session = std::move(session)] {
      // Without a client, the thread ends by itself after ten seconds, so joining it does not
      // block for good.
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (fd < 0) return;
      boundBlockingIo(fd);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      // The socket is closed as soon as the session returns, so a session ends its connection
      // simply by returning.
      session(fd, text);
      ::close(fd);
    });
  }
  ~OneShotServer() {
    // The thread uses the listener, this object and whatever the session refers to, so it has to
    // end before the listener is closed.
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  // To be checked before port() is used, which stays 0 when no listener could be made.
  bool listening() const { return listener_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Waits for the session to end.
  void join() {
    // What the session wrote to the test's variables may be read once this has returned. The
    // destructor then finds nothing left to join.
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Has to stay declared ahead of listener_: members are initialised in this order, and listenIn()
  // writes the port while listener_ is being initialised. The other way round, the 0 here would
  // overwrite it.
  std::uint16_t port_ = 0;
  const int listener_;
  std::thread thread_;
};

// Records what a connection reports, and where. Reports may come after the test let go of the
// probe, so what they touch is shared with the handler.
class ConnectionProbe {
 public:
  // To be built before start(), or the first report, preparing, could be missed.
  ConnectionProbe(NWConnection& connection, const std::shared_ptr<linuxhost::EventLoop>& loop)
      : shared_(std::make_shared<Shared>()) {
    connection.setStateUpdateHandler(
        [shared = shared_, loop = std::weak_ptr(loop)](const NWConnectionState& state) {
          // The handler holds the loop weakly and so does not keep it alive. With the loop gone, a
          // report is still recorded, only without the check of its thread.
          const std::shared_ptr<linuxhost::EventLoop> liveLoop = loop.lock();
          std::lock_guard lock(shared->mutex);
          shared->states.push_back(state);
          // Counted here and not in the test, because only the reporting thread can tell where it
          // runs.
          if (liveLoop && liveLoop->isLoopThread()) ++shared->onLoopThread;
          shared->changed.notify_all();
        });
  }

  // Waits until the connection has reported this state, and returns that report.
  std::optional<NWConnectionState> waitFor(NWConnectionStateKind kind) {
    std::unique_lock lock(shared_->mutex);
    std::optional<NWConnectionState> found;
    shared_->changed.wait_for(lock, kBoundedWait, [&] {
      // Searches the whole history and not just the newest entry, so a state that has already
      // passed is still found. If a kind was reported more than once, the last report wins.
      for (const NWConnectionState& state : shared_->states) {
        if (state.kind == kind) found = state;
      }
      return found.has_value();
    });
    // Empty when the time ran out without such a report.
    return found;
  }
  // Returns a copy made under the lock; further reports may follow it.
  std::vector<NWConnectionStateKind> kinds() {
    std::lock_guard lock(shared_->mutex);
    std::vector<NWConnectionStateKind> kinds;
    for (const NWConnectionState& state : shared_->states) kinds.push_back(state.kind);
    return kinds;
  }
  int reportsOnLoopThread() {
    std::lock_guard lock(shared_->mutex);
    return shared_->onLoopThread;
  }

 private:
  // The mutex guards the other fields. States are kept in the order of arrival with repeats
  // included, which lets tests compare whole sequences.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NWConnectionState> states;
    int onLoopThread = 0;
  };
  const std::shared_ptr<Shared> shared_;
};

// What one receive completed with.
struct Received {
  std::optional<Data> content;
  bool isComplete = false;
  std::optional<platform::Error> error;
};

// The namespaces are shared by all tests of a suite, so a test that changes links, routes or
// settings has to put them back. Dispatcher and loop are made anew for each test.
class LinuxConnectionTest : public ::testing::Test {
 protected:
  // Runs once for this suite and again for the derived failure suite. The commands form one chain
  // of &&, so the first failure skips the rest and leaves ready_ false. Their order matters:
  // routes can be added only once their device is up and has its address.
  static void SetUpTestSuite() {
    near_ = NetworkNamespace::create("near");
    far_ = NetworkNamespace::create("far");
    const std::string mark = std::to_string(linuxhost::kBypassMark);
    // IPv4 only: no IPv6 address configuration runs in "near" later, so that a path change there
    // is one a test makes.
    ready_ =
        near_ && far_ &&
        forkgate_test::shell("ip netns exec " + near_->name() +
                             " sysctl -qw net.ipv6.conf.all.disable_ipv6=1"
                             " net.ipv6.conf.default.disable_ipv6=1") &&
        forkgate_test::shell("ip link add " + std::string(kPhysical) + " netns " + near_->name() +
                             " type veth peer name fgfar0 netns " + far_->name()) &&
        near_->ip("link set lo up") &&
        near_->ip("addr add " + std::string(kNearAddress) + "/24 dev " + kPhysical) &&
        near_->ip("link set " + std::string(kPhysical) + " up") &&
        near_->ip("tuntap add dev " + std::string(kTunnel) + " mode tun") &&
        near_->ip("addr add 10.66.0.1/24 dev " + std::string(kTunnel)) &&
        near_->ip("link set " + std::string(kTunnel) + " up") &&
        near_->ip("route add default dev " + std::string(kTunnel)) && restorePhysicalTable() &&
        near_->ip("rule add fwmark " + mark + " lookup 100") && far_->ip("link set lo up") &&
        far_->ip("addr add " + std::string(kServer) + "/32 dev lo") &&
        far_->ip("addr add " + std::string(kGateway) + "/24 dev fgfar0") &&
        far_->ip("link set fgfar0 up");
  }
  // The namespaces are held by statics, which would otherwise last until the program ends.
  static void TearDownTestSuite() {
    near_.reset();
    far_.reset();
  }
  // Fills the table that the rule for the bypass mark looks up. The kernel drops the routes of a
  // device that goes down and does not bring them back, so a test that took the veth down calls
  // this again. With "replace" it works whether or not the route is there.
  static bool restorePhysicalTable() {
    return near_->ip("route replace default via " + std::string(kGateway) + " dev " + kPhysical +
                     " table 100");
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "building the test network needs root, iproute2 and /dev/net/tun";
    // Made before enter(), while the thread is still in the namespace it is to go back to.
    returnHome_ = std::make_unique<NamespaceReturn>();
    ASSERT_TRUE(near_->enter());
    // Born in "near", the threads open their sockets there.
    dispatcher_ = std::make_unique<linuxhost::ThreadDispatcher>(2);
    loop_ = std::make_shared<linuxhost::EventLoop>();
  }
  // GoogleTest calls this after a skipped or failed SetUp too, hence the check of loop_. The loop
  // stops while the dispatcher still exists, and the test's own thread goes home last.
  void TearDown() override {
    if (loop_) loop_->stop();
    loop_.reset();
    dispatcher_.reset();
    returnHome_.reset();
  }

  // The stack lives for this call only; the connection goes on without it, on the fixture's
  // dispatcher and loop.
  std::shared_ptr<NWConnection> connect(const char* host, std::uint16_t port,
                                        platform::NWParameters parameters,
                                        linuxhost::LinuxNetworkOptions options = {}) {
    linuxhost::LinuxNetworkStack stack(*dispatcher_, loop_, options);
    return stack.makeConnection({host}, {port}, std::move(parameters));
  }
  platform::DispatchQueue& queue() {
    return dispatcher_->globalQueue(platform::DispatchQoS::userInitiated);
  }

  // Receives until the peer has finished or an error came; every completion is recorded.
  std::vector<Received> receiveToEnd(NWConnection& connection) {
    std::vector<Received> results;
    // Keeps a stream without an end from looping forever; 10000 receives of at most 65536 bytes
    // leave room for about 655 MB.
    for (int i = 0; i < 10000; ++i) {
      std::promise<Received> done;
      connection.receive(
          1, 65536,
          [&](std::optional<Data> content, bool isComplete, std::optional<platform::Error> error) {
            done.set_value(Received{std::move(content), isComplete, error});
          });
      std::future<Received> result = done.get_future();
      // A receive that does not complete in time adds no entry. The caller then gets a list that
      // is empty or whose last entry is neither complete nor an error.
      if (result.wait_for(kBoundedWait) != std::future_status::ready) break;
      results.push_back(result.get());
      if (results.back().isComplete || results.back().error) break;
    }
    return results;
  }

  // Completions without content, such as a bare end of stream, add nothing.
  static std::string bytesOf(const std::vector<Received>& results) {
    std::string bytes;
    for (const Received& result : results) {
      if (result.content) bytes += platform::stringFromData(*result.content);
    }
    return bytes;
  }

  std::optional<platform::Error> sendAndWait(NWConnection& connection, std::optional<Data> content,
                                             NWConnection::ContentContext context) {
    std::promise<std::optional<platform::Error>> done;
    connection.send(std::move(content), context, true,
                    [&](std::optional<platform::Error> error) { done.set_value(error); });
    std::future<std::optional<platform::Error>> result = done.get_future();
    if (result.wait_for(kBoundedWait) != std::future_status::ready) {
      // std::nullopt stands for success, so a timeout needs an error of its own; the domain "test"
      // sets it apart from errors of the connection.
      return platform::Error{"test", ETIME, "send did not complete"};
    }
    return result.get();
  }

  static inline std::unique_ptr<NetworkNamespace> near_;
  static inline std::unique_ptr<NetworkNamespace> far_;
  static inline bool ready_ = false;
  std::unique_ptr<NamespaceReturn> returnHome_;
  std::unique_ptr<linuxhost::ThreadDispatcher> dispatcher_;
  std::shared_ptr<linuxhost::EventLoop> loop_;
};

TEST_F(LinuxConnectionTest, BoundConnectionReachesTheServerThroughThePhysicalLinkBothWays) {
  // Both strings are written on the server's thread and may be read only after server.join().
  std::string peerSeen;
  std::string requestSeen;
  OneShotServer server(*far_, kServer, [&](int fd, const std::string& peer) {
    peerSeen = peer;
    writeAll(fd, "hello");
    requestSeen = readToEnd(fd);  // ends with the client's final message
  });
  ASSERT_TRUE(server.listening());
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, server.port(), boundTo(kPhysical));
  ConnectionProbe probe(*connection, loop_);
  // The probe's handler is set but nothing has been started, so the connection is still in its
  // first state.
  EXPECT_EQ(connection->state().kind, NWConnectionStateKind::setup);
  connection->start(queue());
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  EXPECT_EQ(connection->state().kind, NWConnectionStateKind::ready);

  EXPECT_EQ(sendAndWait(*connection, platform::dataFromString("ping"),
                        NWConnection::ContentContext::defaultMessage),
            std::nullopt);
  // A final message without content ends the sending direction only: readToEnd() on the server
  // returns, while "hello" can still be received below.
  EXPECT_EQ(sendAndWait(*connection, std::nullopt, NWConnection::ContentContext::finalMessage),
            std::nullopt);
  server.join();
  EXPECT_EQ(peerSeen, kNearAddress);
  EXPECT_EQ(requestSeen, "ping");

  const std::vector<Received> received = receiveToEnd(*connection);
  EXPECT_EQ(bytesOf(received), "hello");
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received.back().isComplete);
  for (const Received& result : received) EXPECT_EQ(result.error, std::nullopt);
  // Receiving after the peer's end answers at once: nothing more, complete.
  const std::vector<Received> after = receiveToEnd(*connection);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0].content.has_value());
  EXPECT_TRUE(after[0].isComplete);

  connection->cancel();
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  EXPECT_EQ(probe.kinds(),
            (std::vector{NWConnectionStateKind::preparing, NWConnectionStateKind::ready,
                         NWConnectionStateKind::cancelled}));
  // Reports belong on the queue handed to start(); a handler that blocked on the loop's thread
  // would hold up whatever else the loop serves.
  EXPECT_EQ(probe.reportsOnLoopThread(), 0);
}

// Reads packets from the TUN device until a SYN to the server shows up (bounded).
bool tunnelCarriesSynTo(int tun, const char* destination) {
  in_addr wanted{};
  ::inet_pton(AF_INET, destination, &wanted);
  std::array<unsigned char, 2048> packet;
  const auto deadline = std::chrono::steady_clock::now() + kBoundedWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{tun, POLLIN, 0};
    // Waits a second at most, so the deadline is looked at even while the device stays silent.
    if (::poll(&ready, 1, 1000) != 1) continue;
    const ssize_t length = ::read(tun, packet.data(), packet.size());
    // Lets only TCP over IPv4 through: 20 bytes is the shortest IPv4 header, the high half of byte
    // 0 is the version, and byte 9 is the protocol.
    if (length < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
    // The low half of byte 0 counts words of four bytes: 0x45 gives 5 * 4 = 20.
    const std::size_t headerLength = (packet[0] & 0x0f) * 4u;
    // The flags are byte 13 of the TCP header, so 14 bytes of it must have arrived: 34 in all
    // behind a 20-byte IP header.
    if (static_cast<std::size_t>(length) < headerLength + 14) continue;
    // Bytes 16 to 19 are the destination in network byte order, just as inet_pton() stores it, so
    // they compare without conversion.
    const bool toServer = std::memcmp(&packet[16], &wanted, sizeof wanted) == 0;
    const bool syn = (packet[headerLength + 13] & 0x02) != 0;
    if (toServer && syn) return true;
  }
  return false;
}

TEST_F(LinuxConnectionTest, UnboundConnectionFollowsTheTunnel) {
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ASSERT_GE(tun, 0);
  ifreq request{};
  // IFF_NO_PI leaves out the four bytes of packet information in front, so that a read starts with
  // the IP header, as tunnelCarriesSynTo() expects.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request was zeroed, so copying at most IFNAMSIZ - 1 characters leaves the name terminated.
  std::strncpy(request.ifr_name, kTunnel, IFNAMSIZ - 1);
  // Attaches to the device that the suite created with "ip tuntap"; the routes of "near" already
  // point to it.
  ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0) << std::strerror(errno);

  // No interface is required here, so the tunnel's default route applies. Nothing answers there,
  // which is why the connection is still preparing after its SYN was seen.
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, 9, platform::NWParameters::tcp());
  ConnectionProbe probe(*connection, loop_);
  connection->start(queue());
  EXPECT_TRUE(tunnelCarriesSynTo(tun, kServer));
  EXPECT_EQ(connection->state().kind, NWConnectionStateKind::preparing);
  connection->cancel();
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  EXPECT_EQ(probe.kinds(),
            (std::vector{NWConnectionStateKind::preparing, NWConnectionStateKind::cancelled}));
  ::close(tun);
}

TEST_F(LinuxConnectionTest, BulkTransferBothWaysKeepsEveryByteInOrder) {
  // 32 chunks of 65536 bytes make 2 MiB in each direction.
  constexpr std::size_t kChunk = 65536;
  constexpr std::size_t kChunks = 32;
  // Echoes each piece as it arrives, so data flows both ways at once. The client's final message
  // ends the loop, and shutting down the sending side then gives the client its own end of stream.
  OneShotServer server(*far_, kServer, [](int fd, const std::string&) {
    std::array<char, 65536> buffer;
    for (;;) {
      const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (count <= 0 ||
          !writeAll(fd, std::string(buffer.data(), static_cast<std::size_t>(count)))) {
        break;
      }
    }
    ::shutdown(fd, SHUT_WR);
  });
  ASSERT_TRUE(server.listening());
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, server.port(), boundTo(kPhysical));
  connection->start(queue());

  std::string sent;
  // One slot for each chunk and a last one for the final message. The size is fixed up front, so
  // completions write to separate elements and the vector does not move under them.
  std::vector<std::optional<platform::Error>> sendResults(kChunks + 1);
  forkgate_test::EventCount sendsDone;
  // Every send is handed over at once, before the connection is even ready: they go in order.
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string chunk(kChunk, '\0');
    // The bytes vary with both chunk and position. As 131 is odd, the 32 chunks start with 32
    // different values (0, 131, 6 and so on), so swapped chunks would not go unnoticed.
    for (std::size_t j = 0; j < kChunk; ++j) chunk[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
    sent += chunk;
    connection->send(platform::dataFromString(chunk), NWConnection::ContentContext::defaultMessage,
                     true, [&, i](std::optional<platform::Error> error) {
                       // The index is captured by value, since the loop may have moved on by the
                       // time this runs.
                       sendResults[i] = error;
                       sendsDone.add();
                     });
  }
  connection->send(std::nullopt, NWConnection::ContentContext::finalMessage, true,
                   [&](std::optional<platform::Error> error) {
                     sendResults[kChunks] = error;
                     sendsDone.add();
                   });
  const std::vector<Received> received = receiveToEnd(*connection);
  // All 33 completions have to be in before sendResults is read.
  ASSERT_TRUE(sendsDone.waitFor(static_cast<int>(kChunks + 1)));
  for (const std::optional<platform::Error>& result : sendResults) EXPECT_EQ(result, std::nullopt);
  const std::string echoed = bytesOf(received);
  EXPECT_EQ(echoed.size(), sent.size());
  // On a mismatch, EXPECT_EQ would print both strings of 2 MiB.
  EXPECT_TRUE(echoed == sent);
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received.back().isComplete);
  for (const Received& result : received) {
    EXPECT_EQ(result.error, std::nullopt);
    if (result.content) {
      EXPECT_LE(result.content->size(), 65536u);
    }
  }
  connection->cancel();
}

// A connection that cannot be made, and the state it ends in.
TEST_F(LinuxConnectionTest, ConnectionOfTheStackConnectsBeforeItsStartAndReportsOnlyAfterIt) {
  // Set on the server's thread, where the session runs only after accept() has returned.
  std::promise<void> accepted;
  OneShotServer server(*far_, kServer, [&](int fd, const std::string&) {
    accepted.set_value();
    writeAll(fd, "early");
  });
  ASSERT_TRUE(server.listening());
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, server.port(), boundTo(kPhysical));
  ConnectionProbe probe(*connection, loop_);
  // The server has the connection although nobody started it, and nothing was reported.
  ASSERT_EQ(accepted.get_future().wait_for(kBoundedWait), std::future_status::ready);
  // The connected socket must not show in the state: it is still setup, as if nothing had
  // happened.
  EXPECT_EQ(connection->state().kind, NWConnectionStateKind::setup);
  EXPECT_TRUE(probe.kinds().empty());
  connection->start(queue());
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  EXPECT_EQ(probe.kinds(),
            (std::vector{NWConnectionStateKind::preparing, NWConnectionStateKind::ready}));
  // What the server sent before the start has not been lost; the first receive finds it.
  EXPECT_EQ(bytesOf(receiveToEnd(*connection)), "early");
  connection->cancel();
}

struct UnreachableCase {
  std::string name;
  const char* host;
  bool listening;  // a server listens on the port (otherwise the port is closed)
  // Empty leaves the connection unbound, so it follows the default route into the tunnel.
  std::optional<const char*> interface;
  NWConnectionStateKind expected;
  // The errno value expected as the error's code, whose system text must also be its description.
  int error;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const UnreachableCase& unreachable, std::ostream* out) { *out << unreachable.name; }

// Takes over the network and the helpers of its base and adds the case as parameter. For
// GoogleTest it is a suite of its own.
class LinuxConnectionFailureTest : public LinuxConnectionTest,
                                   public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(LinuxConnectionFailureTest, EndsInTheStateItsCauseCallsFor) {
  const UnreachableCase& unreachable = GetParam();
  std::uint16_t port = 0;
  const int listener = listenIn(*far_, kServer, port);
  ASSERT_GE(listener, 0);
  // Closing the listener after its port is known leaves a port where nothing listens, so the SYN
  // is answered with a reset.
  if (!unreachable.listening) ::close(listener);
  linuxhost::LinuxNetworkOptions options;
  // Lets the case without an answer fail after 0.3 seconds, well inside the ten that the probe
  // waits.
  options.connectTimeoutSeconds = 0.3;
  platform::NWParameters parameters = platform::NWParameters::tcp();
  if (unreachable.interface) parameters = boundTo(*unreachable.interface);
  const std::shared_ptr<NWConnection> connection =
      connect(unreachable.host, port, parameters, options);
  ConnectionProbe probe(*connection, loop_);
  connection->start(queue());
  const std::optional<NWConnectionState> reached = probe.waitFor(unreachable.expected);
  ASSERT_TRUE(reached.has_value());
  ASSERT_TRUE(reached->error.has_value());
  EXPECT_EQ(reached->error->domain, platform::NWErrorDomain);
  EXPECT_EQ(reached->error->code, unreachable.error);
  EXPECT_EQ(reached->error->localizedDescription, std::strerror(unreachable.error));

  // A send meets the failure at once; one given to a waiting connection waits with it until the
  // cancel ends it.
  std::promise<std::optional<platform::Error>> sent;
  connection->send(platform::dataFromString("x"), NWConnection::ContentContext::defaultMessage,
                   true, [&](std::optional<platform::Error> error) { sent.set_value(error); });
  std::future<std::optional<platform::Error>> sendResult = sent.get_future();
  // A failed connection completes the send by itself, without a cancel, and with the same error it
  // reported as its state.
  if (unreachable.expected == NWConnectionStateKind::failed) {
    ASSERT_EQ(sendResult.wait_for(kBoundedWait), std::future_status::ready);
    EXPECT_EQ(sendResult.get(), reached->error);
  }
  connection->cancel();
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  if (unreachable.expected == NWConnectionStateKind::waiting) {
    ASSERT_EQ(sendResult.wait_for(kBoundedWait), std::future_status::ready);
    const std::optional<platform::Error> error = sendResult.get();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ECANCELED);
  }
  // The other cases closed the descriptor at the start. A second close could hit an unrelated
  // descriptor that has taken the same number since.
  if (unreachable.listening) ::close(listener);
}

// The first two causes end the attempt. A missing interface leaves the connection waiting instead,
// since a device of that name may still appear. The names at the end become part of the test
// names, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Causes, LinuxConnectionFailureTest,
    ::testing::Values(UnreachableCase{"Refused", kServer, false, kPhysical,
                                      NWConnectionStateKind::failed, ECONNREFUSED},
                      // The tunnel swallows the SYN: no answer within the connect timeout.
                      UnreachableCase{"NoAnswer", kServer, true, std::nullopt,
                                      NWConnectionStateKind::failed, ETIMEDOUT},
                      UnreachableCase{"InterfaceMissing", kServer, true, "fgabsent0",
                                      NWConnectionStateKind::waiting, ENODEV}),
    [](const ::testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

TEST_F(LinuxConnectionTest, WaitingConnectionConnectsOnceThePathChanges) {
  // This server listens on the veth's far end itself, not on the address behind it.
  OneShotServer server(*far_, kGateway, [](int fd, const std::string&) { writeAll(fd, "up"); });
  ASSERT_TRUE(server.listening());
  // Taking the link down also removes its routes, the one in table 100 included, so connecting
  // finds no way to the server.
  ASSERT_TRUE(near_->ip("link set " + std::string(kPhysical) + " down"));
  const std::shared_ptr<NWConnection> connection =
      connect(kGateway, server.port(), boundTo(kPhysical));
  ConnectionProbe probe(*connection, loop_);
  connection->start(queue());
  const std::optional<NWConnectionState> waiting = probe.waitFor(NWConnectionStateKind::waiting);
  // Link and table are put back before the result of the wait is asserted, because a fatal failure
  // would leave the network broken for the tests that share it.
  const bool linkUp = near_->ip("link set " + std::string(kPhysical) + " up");
  // Has to follow the link coming up, as the kernel refuses a route over a device that is down.
  const bool tableRestored = restorePhysicalTable();
  ASSERT_TRUE(linkUp && tableRestored);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->error->code, ENETUNREACH);

  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  EXPECT_EQ(bytesOf(receiveToEnd(*connection)), "up");
  connection->cancel();
  const std::vector<NWConnectionStateKind> kinds = probe.kinds();
  // Only the first two reports are pinned to their places; for the rest, a minimum of four in all
  // is enough.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), NWConnectionStateKind::preparing);
  EXPECT_EQ(kinds[1], NWConnectionStateKind::waiting);
}

// The namespace's ephemeral ports narrowed to one, for as long as it lives.
class SingleLocalPort {
 public:
  // The range is given as lower and upper bound, so port 40000 becomes "40000 40000". A failed
  // command shows in narrowed() and has to be checked there.
  SingleLocalPort(const NetworkNamespace& space, std::uint16_t port)
      : space_(space), narrowed_(setRange(std::to_string(port) + " " + std::to_string(port))) {}
  ~SingleLocalPort() { (void)setRange("32768 60999"); }  // a new namespace's own range
  SingleLocalPort(const SingleLocalPort&) = delete;
  SingleLocalPort& operator=(const SingleLocalPort&) = delete;
  bool narrowed() const { return narrowed_; }

 private:
  bool setRange(const std::string& range) const {
    return forkgate_test::shell("ip netns exec " + space_.name() +
                                " sysctl -qw net.ipv4.ip_local_port_range='" + range + "'");
  }
  // Must stay declared before narrowed_, whose initialiser calls setRange() and reads this
  // reference. The namespace itself has to outlive the object.
  const NetworkNamespace& space_;
  const bool narrowed_;
};

TEST_F(LinuxConnectionTest, ConnectionWithNoLocalPortFreeConnectsOnceOneIsFree) {
  constexpr std::uint16_t kOnlyPort = 40000;
  // Lives to the end of the test, and its destructor widens the range again for the tests that
  // share "near".
  const SingleLocalPort onePort(*near_, kOnlyPort);
  ASSERT_TRUE(onePort.narrowed());
  // A socket bound to the one port keeps every connect() from it; nothing on the path changes
  // when it lets the port go, as nothing does when a connection leaves TIME_WAIT.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address stays zero, the wildcard, so the port is taken for every local address, whichever
  // one the connection would leave by.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kOnlyPort);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  // Its port is picked in "far", where the range has not been narrowed.
  OneShotServer server(*far_, kServer, [](int fd, const std::string&) { writeAll(fd, "up"); });
  ASSERT_TRUE(server.listening());
  linuxhost::LinuxNetworkOptions options;
  // Kept short because no path change will prompt another attempt; only this timer does.
  options.freePortRetrySeconds = 0.1;
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, server.port(), boundTo(kPhysical), options);
  ConnectionProbe probe(*connection, loop_);
  connection->start(queue());
  // The port is held until waiting has been reported, and it is released before the first
  // assertion that could end the test early.
  const std::optional<NWConnectionState> waiting = probe.waitFor(NWConnectionStateKind::waiting);
  ::close(holder);
  ASSERT_TRUE(waiting.has_value());
  // connect() gives this error when no ephemeral port is left for it to use.
  EXPECT_EQ(waiting->error->code, EADDRNOTAVAIL);

  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  EXPECT_EQ(bytesOf(receiveToEnd(*connection)), "up");
  connection->cancel();
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  // The tries in between were no news: one waiting report, then ready.
  EXPECT_EQ(probe.kinds(), (std::vector<NWConnectionStateKind>{
                               NWConnectionStateKind::preparing, NWConnectionStateKind::waiting,
                               NWConnectionStateKind::ready, NWConnectionStateKind::cancelled}));
}

TEST_F(LinuxConnectionTest, PeerResetFailsTheConnectionAndItsPendingReceive) {
  // Holds the server back until the client's receive is outstanding; otherwise the reset could
  // arrive first, and the test would not cover a pending receive.
  forkgate_test::Gate receivePending;
  OneShotServer server(*far_, kServer, [&](int fd, const std::string&) {
    ASSERT_TRUE(receivePending.wait());
    // Takes effect at the close that OneShotServer makes once this session has returned.
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  });  // closing with a zero linger sends a reset
  ASSERT_TRUE(server.listening());
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, server.port(), boundTo(kPhysical));
  ConnectionProbe probe(*connection, loop_);
  connection->start(queue());
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  std::promise<Received> done;
  connection->receive(
      1, 65536,
      [&](std::optional<Data> content, bool isComplete, std::optional<platform::Error> error) {
        done.set_value(Received{std::move(content), isComplete, error});
      });
  receivePending.open();
  std::future<Received> result = done.get_future();
  ASSERT_EQ(result.wait_for(kBoundedWait), std::future_status::ready);
  const Received received = result.get();
  EXPECT_FALSE(received.content.has_value());
  ASSERT_TRUE(received.error.has_value());
  EXPECT_EQ(received.error->code, ECONNRESET);
  const std::optional<NWConnectionState> failed = probe.waitFor(NWConnectionStateKind::failed);
  ASSERT_TRUE(failed.has_value());
  // The pending receive and the failed state have to carry the same error.
  EXPECT_EQ(failed->error, received.error);
  connection->cancel();
}

TEST_F(LinuxConnectionTest, CancelCompletesWhatIsOutstandingOnceAndReportsCancelledLast) {
  forkgate_test::Gate cancelled;
  // Keeps the server's end open until after the cancel, so that neither an end of stream nor a
  // reset from the peer can complete the receives.
  OneShotServer server(*far_, kServer, [&](int, const std::string&) { cancelled.wait(); });
  ASSERT_TRUE(server.listening());
  const std::shared_ptr<NWConnection> connection =
      connect(kServer, server.port(), boundTo(kPhysical));
  ConnectionProbe probe(*connection, loop_);
  connection->start(queue());
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));

  forkgate_test::Journal<std::optional<platform::Error>> receiveErrors;
  forkgate_test::EventCount completed;
  // Two receives are outstanding at the same time, and the server sends nothing that could satisfy
  // them.
  for (int i = 0; i < 2; ++i) {
    connection->receive(1, 65536,
                        [&](std::optional<Data>, bool, std::optional<platform::Error> error) {
                          receiveErrors.add(error);
                          completed.add();
                        });
  }
  connection->cancel();
  // The second cancel must add neither a completion nor a report; the exact sequence and count at
  // the end would show either.
  connection->cancel();
  cancelled.open();
  ASSERT_TRUE(completed.waitFor(2));
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  for (const std::optional<platform::Error>& error : receiveErrors.entries()) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, ECANCELED);
  }
  // A send handed over after the cancel still gets its completion, with the same error as the
  // receives.
  EXPECT_EQ(sendAndWait(*connection, platform::dataFromString("late"),
                        NWConnection::ContentContext::defaultMessage)
                ->code,
            ECANCELED);
  connection->start(queue());  // a cancelled connection stays cancelled
  EXPECT_EQ(probe.kinds(),
            (std::vector{NWConnectionStateKind::preparing, NWConnectionStateKind::ready,
                         NWConnectionStateKind::cancelled}));
  EXPECT_EQ(completed.count(), 2);
}

// The handler may take locks its caller holds around cancel(), so it is never called inside it.
// A TCP socket listening on a port of its own on 127.0.0.1; socket -1 when it could not be made.
struct LoopbackListener {
  int socket = -1;
  std::uint16_t port = 0;
};
// Opens the listener in the calling thread's own namespace and leaves closing it to the caller.
// Nobody accepts on it in these tests: the kernel completes the handshake for a connection in the
// backlog, which is enough for the client to become ready.
LoopbackListener listenOnLoopback() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  // Each call runs only if those before it worked. Binding to port 0 lets the kernel choose, and
  // getsockname() reads back the choice.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return {};
  }
  return {listener, ntohs(local.sin_port)};
}

TEST(LinuxConnectionLifecycleTest, UnstartedConnectionReportsCancelledLaterOnAnotherThread) {
  linuxhost::ThreadDispatcher dispatcher(2);
  const auto loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::LinuxNetworkStack stack(dispatcher, loop);
  // The address is from a block reserved for documentation. No answer is needed, as the connection
  // is cancelled before it is started.
  const std::shared_ptr<NWConnection> connection =
      stack.makeConnection({"192.0.2.1"}, {80}, platform::NWParameters::tcp());
  forkgate_test::Journal<NWConnectionStateKind> kinds;
  forkgate_test::Journal<std::thread::id> threads;
  forkgate_test::EventCount reported;
  connection->setStateUpdateHandler([&](const NWConnectionState& state) {
    kinds.add(state.kind);
    threads.add(std::this_thread::get_id());
    reported.add();
  });
  connection->cancel();
  // A start after the cancel must not bring the connection back: cancelled stays the only report,
  // with no preparing before it.
  connection->start(dispatcher.globalQueue(platform::DispatchQoS::userInitiated));
  ASSERT_TRUE(reported.waitFor(1));
  EXPECT_EQ(kinds.entries(), std::vector{NWConnectionStateKind::cancelled});
  ASSERT_EQ(threads.entries().size(), 1u);
  // A report made from inside cancel() would carry this thread's id.
  EXPECT_NE(threads.entries()[0], std::this_thread::get_id());
  EXPECT_EQ(connection->state().kind, NWConnectionStateKind::cancelled);
  loop->stop();
}

// A name goes through the resolver (localhost comes from the hosts file, no query leaves).
TEST(LinuxConnectionLifecycleTest, HostNameIsResolvedAndConnected) {
  const LoopbackListener listener = listenOnLoopback();
  ASSERT_GE(listener.socket, 0);
  linuxhost::ThreadDispatcher dispatcher(2);
  const auto loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::LinuxNetworkStack stack(dispatcher, loop);
  const std::shared_ptr<NWConnection> connection =
      stack.makeConnection({"localhost"}, {listener.port}, platform::NWParameters::tcp());
  ConnectionProbe probe(*connection, loop);
  connection->start(dispatcher.globalQueue(platform::DispatchQoS::userInitiated));
  // Not fatal, so that the cancel, the close and the stop below still run after a failure.
  EXPECT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  connection->cancel();
  EXPECT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  ::close(listener.socket);
  loop->stop();
}

// The connection's own socket probes a silent peer and gives up on one that acknowledges
// nothing, or keeps its window closed, for as long.
TEST(LinuxConnectionLifecycleTest, ConnectionGivesUpOnAPeerThatTakesNothingFor90Seconds) {
  const LoopbackListener listener = listenOnLoopback();
  ASSERT_GE(listener.socket, 0);
  linuxhost::ThreadDispatcher dispatcher(2);
  const auto loop = std::make_shared<linuxhost::EventLoop>();
  linuxhost::LinuxNetworkStack stack(dispatcher, loop);
  const std::shared_ptr<NWConnection> connection =
      stack.makeConnection({"127.0.0.1"}, {listener.port}, platform::NWParameters::tcp());
  ConnectionProbe probe(*connection, loop);
  connection->start(dispatcher.globalQueue(platform::DispatchQoS::userInitiated));
  ASSERT_TRUE(probe.waitFor(NWConnectionStateKind::ready));
  // Reads the options off the live socket instead of waiting out the 90 seconds. The cast to a
  // reference throws std::bad_cast if the stack hands out another class.
  const linuxhost::SpliceSocket socket =
      dynamic_cast<linuxhost::LinuxConnection&>(*connection).socketForSplice();
  ASSERT_NE(socket.socket, nullptr);
  unsigned timeout = 0;
  socklen_t size = sizeof timeout;
  ASSERT_EQ(::getsockopt(socket.socket->fd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &size), 0);
  // TCP_USER_TIMEOUT counts in milliseconds, so 90000 is 90 seconds.
  EXPECT_EQ(timeout, 90000u);
  int keepalive = 0;
  // getsockopt() writes the length of its answer back into size, so it is set afresh for the next
  // option.
  size = sizeof keepalive;
  ASSERT_EQ(::getsockopt(socket.socket->fd(), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &size), 0);
  EXPECT_EQ(keepalive, 1);
  connection->cancel();
  EXPECT_TRUE(probe.waitFor(NWConnectionStateKind::cancelled));
  ::close(listener.socket);
  loop->stop();
}

}  // namespace
