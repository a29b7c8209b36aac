// The test applications' program: each .app bundle of the sandbox carries a copy as its
// executable, and a helper outside any bundle is one more copy. Every command prints one line of
// key=value pairs that a test or the story reads, and ends within a bounded time.
//
//   whoami HOST PORT              connect, print the source address the server saw and the
//                                 connect-to-first-byte time; or how the connection failed
//   hold HOST PORT                the same, then for every line on standard input send it and
//                                 print its echo, until a send fails, the connection ends
//                                 (printed with the time) or input ends
//   udp HOST PORT                 one datagram, and the server's answer within a second
//   bulk HOST PORT BYTES [fast]   BYTES each way at once with a half close, checksummed (not
//                                 with "fast", which sends zeros one way only for throughput)
//   spawn PROGRAM ARGS...         run PROGRAM as a child process (a helper) and pass its status
//   as-exe FILE HOST PORT         point this process's executable link (/proc/self/exe) at FILE
//                                 with PR_SET_MM_MAP, then whoami; run through the dynamic loader
//                                 (whose mappings it replaces by copies, as the kernel requires
//                                 that the old executable be mapped no more) in a user namespace
//                                 of its own; prints "as-exe-failed errno=N" when it cannot
//   latency HOST PORT COUNT       COUNT connections one after another: p50 and p99 of the time
//                                 to the first byte (or to the failure)
//   flood HOST PORT TOTAL PARALLEL  TOTAL short connections, PARALLEL at a time: flows per second
//   udpflood HOST PORT SOCKETS PORTS RATE TOTAL
//                                 TOTAL datagrams at RATE a second, each a new flow: datagram k
//                                 leaves socket k % SOCKETS for port PORT + (k / SOCKETS) % PORTS;
//                                 prints how many were sent, refused and the rate achieved
//   message SOCKET JSON           one request on the provider message channel, and its answer
//
// Exit status: 0 answered, 2 refused or reset, 3 accepted and closed before any byte, 4 no answer
// in time, 5 data not intact, 64 wrong usage.
#include <fcntl.h>
#include <linux/prctl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BulkProtocol.h"
#include "SandboxWire.h"
#include "SocketIo.h"

namespace {

using namespace sandbox;
using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 5000;

enum Status {
  answered = 0,
  refused = 2,
  closedAtOnce = 3,
  noAnswer = 4,
  notIntact = 5,
  usage = 64
};

long microsecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

const char* errorName(int error) {
  const char* name = ::strerrorname_np(error);
  return name ? name : "unknown";
}

struct Connected {
  int fd = -1;
  int error = 0;  // why it failed, when fd < 0
  bool timedOut = false;
};

Connected connectTo(const std::string& host, std::uint16_t port) {
  Connected result;
  const std::optional<Address> address = parseAddress(host, port);
  if (!address) {
    result.error = EINVAL;
    return result;
  }
  const int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  if (::connect(fd, address->get(), address->length) != 0 && errno != EINPROGRESS) {
    result.error = errno;
    ::close(fd);
    return result;
  }
  pollfd watch{fd, POLLOUT, 0};
  if (::poll(&watch, 1, kConnectTimeoutMs) != 1) {
    result.timedOut = true;
    ::close(fd);
    return result;
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    result.error = error;
    ::close(fd);
    return result;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  result.fd = fd;
  return result;
}

// Connects and reads the server's source-address line; prints the outcome.
int connectAndIdentify(const std::string& host, std::uint16_t port, int& fd) {
  const Clock::time_point start = Clock::now();
  const Connected connected = connectTo(host, port);
  if (connected.timedOut) {
    std::printf("no-answer after_us=%ld\n", microsecondsSince(start));
    return noAnswer;
  }
  if (connected.fd < 0) {
    std::printf("refused error=%s after_us=%ld\n", errorName(connected.error),
                microsecondsSince(start));
    return refused;
  }
  errno = 0;
  const std::optional<std::string> source = readLine(connected.fd, kConnectTimeoutMs);
  if (!source) {
    const int error = errno;
    ::close(connected.fd);
    if (error != 0 && error != EAGAIN) {
      std::printf("refused error=%s after_us=%ld\n", errorName(error), microsecondsSince(start));
      return refused;
    }
    std::printf("closed-at-once after_us=%ld\n", microsecondsSince(start));
    return closedAtOnce;
  }
  std::printf("path=%s first_byte_us=%ld\n", source->c_str(), microsecondsSince(start));
  std::fflush(stdout);
  fd = connected.fd;
  return answered;
}

std::uint16_t portArgument(const char* text) {
  return static_cast<std::uint16_t>(std::strtoul(text, nullptr, 10));
}

int whoami(const std::string& host, std::uint16_t port) {
  int fd = -1;
  const int status = connectAndIdentify(host, port, fd);
  if (fd >= 0) ::close(fd);
  return status;
}

long wallClockMilliseconds() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// Holds the connection open: sends each line of standard input and prints its echo, and tells at
// once (with the wall-clock time) when the connection ends on its own, so that a test can see when
// sessions were ended and how far apart.
int hold(const std::string& host, std::uint16_t port) {
  int fd = -1;
  const int status = connectAndIdentify(host, port, fd);
  if (fd < 0) return status;
  std::string pending;
  for (;;) {
    pollfd watches[2] = {{STDIN_FILENO, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(watches, 2, 1000) < 0 && errno != EINTR) break;
    if (watches[1].revents != 0) {
      char byte = 0;
      errno = 0;
      const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK);
      if (got <= 0) {
        std::printf("ended error=%s at_ms=%ld\n", got == 0 ? "closed" : errorName(errno),
                    wallClockMilliseconds());
        return refused;
      }
    }
    if (watches[0].revents == 0) continue;
    char input[4096];
    const ssize_t got = ::read(STDIN_FILENO, input, sizeof input);
    if (got <= 0) break;
    pending.append(input, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      errno = 0;
      std::optional<std::string> echo;
      if (writeAll(fd, line)) echo = readLine(fd, kConnectTimeoutMs);
      if (!echo) {
        std::printf("failed error=%s at_ms=%ld\n", errno ? errorName(errno) : "closed",
                    wallClockMilliseconds());
        return refused;
      }
      std::printf("echo=%s\n", echo->c_str());
      std::fflush(stdout);
    }
  }
  ::close(fd);
  return answered;
}

int udp(const std::string& host, std::uint16_t port) {
  const std::optional<Address> address = parseAddress(host, port);
  if (!address) return usage;
  const int fd = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string ping = "ping";
  if (fd < 0 || ::connect(fd, address->get(), address->length) != 0 ||
      ::send(fd, ping.data(), ping.size(), 0) < 0) {
    std::printf("refused error=%s\n", errorName(errno));
    return refused;
  }
  char answer[512] = {};
  if (!readableWithin(fd, 1000) || ::recv(fd, answer, sizeof answer - 1, 0) <= 0) {
    std::printf("no-answer\n");
    return noAnswer;
  }
  const std::string text = answer;
  std::printf("answer=%s\n", text.substr(0, text.find(' ')).c_str());
  return answered;
}

int bulk(const std::string& host, std::uint16_t port, std::uint64_t bytes, bool fast) {
  int fd = -1;
  const int status = connectAndIdentify(host, port, fd);
  if (fd < 0) return status;
  const BulkRequest request{bytes, fast ? 0 : bytes, !fast};
  if (!writeAll(fd, bulkRequestLine(request))) return refused;
  const Clock::time_point start = Clock::now();
  bool sent = false;
  std::thread sender([&] {
    sent = sendStream(fd, kClientSeed, request.clientSends, request.verify, /*halfClose=*/true);
  });
  const Checksum received = receiveStream(fd, request.serverSends, request.verify, false);
  sender.join();
  const std::optional<std::string> peer = readLine(fd, 30000);
  const double seconds = static_cast<double>(microsecondsSince(start)) / 1e6;
  ::close(fd);
  std::uint64_t peerCount = 0, peerChecksum = 0;
  const bool peerAnswered = peer && std::sscanf(peer->c_str(), "RECEIVED %" SCNu64 " %" SCNu64,
                                                &peerCount, &peerChecksum) == 2;
  bool intact = sent && peerAnswered && peerCount == request.clientSends &&
                received.count() == request.serverSends;
  if (intact && request.verify) {
    intact = peerChecksum == expectedChecksum(kClientSeed, request.clientSends).value() &&
             received.value() == expectedChecksum(kServerSeed, request.serverSends).value();
  }
  std::printf("sent=%" PRIu64 " received=%" PRIu64 " peer_received=%" PRIu64
              " intact=%s seconds=%.3f gbps=%.2f\n",
              request.clientSends, received.count(), peerCount, intact ? "yes" : "no", seconds,
              seconds > 0 ? static_cast<double>(request.clientSends + request.serverSends) * 8 /
                                seconds / 1e9
                          : 0.0);
  return intact ? answered : notIntact;
}

int spawn(char** argv) {
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv);
    std::_Exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return usage;
  return WIFEXITED(status) ? WEXITSTATUS(status) : refused;
}

// The mappings of this process's executable become anonymous copies of themselves: the code
// running here lies in another file (the loader ran this program, so the loader is the
// executable).
bool unmapExecutable() {
  std::array<char, 4096> executable{};
  if (::readlink("/proc/self/exe", executable.data(), executable.size() - 1) < 0) return false;
  struct Mapping {
    std::uintptr_t start, end;
    int protection;
  };
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, inode, path;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (path != executable.data()) continue;
    const std::size_t dash = range.find('-');
    Mapping mapping{std::stoull(range.substr(0, dash), nullptr, 16),
                    std::stoull(range.substr(dash + 1), nullptr, 16), 0};
    if (permissions[0] == 'r') mapping.protection |= PROT_READ;
    if (permissions[1] == 'w') mapping.protection |= PROT_WRITE;
    if (permissions[2] == 'x') mapping.protection |= PROT_EXEC;
    mappings.push_back(mapping);
  }
  for (const Mapping& mapping : mappings) {
    auto* at = reinterpret_cast<void*>(mapping.start);
    const std::size_t length = mapping.end - mapping.start;
    std::vector<char> copy(length);
    if (!(mapping.protection & PROT_READ)) ::mprotect(at, length, PROT_READ);
    std::memcpy(copy.data(), at, length);
    if (::mmap(at, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) == MAP_FAILED) {
      return false;
    }
    std::memcpy(at, copy.data(), length);
    ::mprotect(at, length, mapping.protection);
  }
  return !mappings.empty();
}

int asExecutable(const std::string& file, const std::string& host, std::uint16_t port) {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  // Numbered as proc(5) numbers them: the state, field 3, comes first after the name.
  std::vector<std::string> field(3);
  for (std::string token; fields >> token;) field.push_back(token);
  const auto number = [&field](std::size_t index) { return std::stoull(field[index]); };
  const bool unmapped = unmapExecutable();
  prctl_mm_map map{};
  if (field.size() > 51) {
    map.start_code = number(26);
    map.end_code = number(27);
    map.start_stack = number(28);
    map.start_data = number(45);
    map.end_data = number(46);
    map.start_brk = number(47);
    map.brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    map.arg_start = number(48);
    map.arg_end = number(49);
    map.env_start = number(50);
    map.env_end = number(51);
  }
  const int exe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  map.exe_fd = static_cast<std::uint32_t>(exe);
  if (!unmapped || exe < 0 || ::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0) != 0) {
    std::printf("as-exe-failed errno=%d\n", errno);
    return usage;
  }
  return whoami(host, port);
}

// Each attempt's time from connect() to the first byte, or to its failure when it fails (a
// blocked flow's refusal): the p50 and p99 of all of them.
int latency(const std::string& host, std::uint16_t port, int count) {
  std::vector<long> times;
  int answeredCount = 0;
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    const Connected connected = connectTo(host, port);
    if (connected.fd >= 0 && readLine(connected.fd, kConnectTimeoutMs)) ++answeredCount;
    times.push_back(microsecondsSince(start));
    if (connected.fd >= 0) ::close(connected.fd);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    return times.empty()
               ? -1L
               : times[std::min(times.size() - 1, static_cast<std::size_t>(share * times.size()))];
  };
  std::printf("p50_us=%ld p99_us=%ld answered=%d failed=%d\n", at(0.50), at(0.99), answeredCount,
              count - answeredCount);
  return answeredCount == count ? answered : refused;
}

// Many short connections through one epoll, PARALLEL in flight: each is answered when the
// server's source-address line arrived.
int flood(const std::string& host, std::uint16_t port, int total, int parallel) {
  const std::optional<Address> address = parseAddress(host, port);
  if (!address) return usage;
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  int started = 0, answeredCount = 0, failed = 0, inFlight = 0;
  const auto startOne = [&] {
    const int fd = ::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ++started;
    if (fd < 0 || (::connect(fd, address->get(), address->length) != 0 && errno != EINPROGRESS)) {
      if (fd >= 0) ::close(fd);
      ++failed;
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    ++inFlight;
  };
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(60);
  while ((started < total || inFlight > 0) && Clock::now() < deadline) {
    while (started < total && inFlight < parallel) startOne();
    epoll_event events[256];
    const int ready = ::epoll_wait(poller, events, 256, 1000);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      char buffer[128];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0 && std::memchr(buffer, '\n', static_cast<std::size_t>(got))) {
        ++answeredCount;
      } else {
        ++failed;
      }
      ::close(fd);  // closing removes it from the epoll set
      --inFlight;
    }
  }
  const double seconds = static_cast<double>(microsecondsSince(start)) / 1e6;
  std::printf("flows_per_second=%.0f answered=%d failed=%d unfinished=%d\n",
              answeredCount / seconds, answeredCount, failed, inFlight);
  return failed == 0 && inFlight == 0 ? answered : refused;
}

// New UDP flows at a steady rate, as a user flooding the queue would send them: no flow repeats
// within SOCKETS * PORTS datagrams. Sends never block; one the kernel refuses is counted, not
// retried. Ends after TOTAL datagrams or twice the time they should take, plus a second.
int udpFlood(const std::string& host, std::uint16_t port, int sockets, int ports, int rate,
             long total) {
  if (sockets < 1 || ports < 1 || rate < 1 || total < 0) return usage;
  std::vector<int> fds;
  for (int i = 0; i < sockets; ++i) {
    const std::optional<Address> address = parseAddress(host, port);
    const int fd = address ? ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    if (fd < 0) {
      std::printf("refused error=%s\n", errorName(errno));
      return refused;
    }
    fds.push_back(fd);
  }
  std::vector<Address> targets;
  for (int i = 0; i < ports; ++i) {
    const std::optional<Address> address = parseAddress(host, static_cast<std::uint16_t>(port + i));
    if (!address) return usage;
    targets.push_back(*address);
  }
  const char datagram[] = "flood";
  long sent = 0, failed = 0;
  const Clock::time_point start = Clock::now();
  const auto budget = std::chrono::microseconds(total * 2'000'000 / rate + 1'000'000);
  while (sent + failed < total && Clock::now() - start < budget) {
    const long due = std::min<long>(total, microsecondsSince(start) * rate / 1'000'000 + 1);
    if (sent + failed >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    for (long k = sent + failed; k < due; ++k) {
      const Address& target = targets[static_cast<std::size_t>((k / sockets) % ports)];
      if (::sendto(fds[static_cast<std::size_t>(k % sockets)], datagram, sizeof datagram - 1,
                   MSG_DONTWAIT, target.get(), target.length) < 0) {
        ++failed;
      } else {
        ++sent;
      }
    }
  }
  const double seconds = static_cast<double>(microsecondsSince(start)) / 1e6;
  for (const int fd : fds) ::close(fd);
  std::printf("sent=%ld failed=%ld seconds=%.3f per_second=%.0f\n", sent, failed, seconds,
              seconds > 0 ? static_cast<double>(sent + failed) / seconds : 0.0);
  return answered;
}

bool readExactly(int fd, void* into, std::size_t length) {
  auto* bytes = static_cast<std::uint8_t*>(into);
  while (length > 0) {
    if (!readableWithin(fd, kConnectTimeoutMs)) return false;
    const ssize_t got = ::read(fd, bytes, length);
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

// The message channel's frames: request = length (4, big-endian) then bytes; answer = kind (1),
// length (4), bytes.
int message(const std::string& path, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::printf("refused error=%s\n", errorName(errno));
    return refused;
  }
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(request.size()));
  std::uint8_t header[5];
  if (!writeAll(fd, reinterpret_cast<const std::uint8_t*>(&length), 4) || !writeAll(fd, request) ||
      !readExactly(fd, header, 5)) {
    std::printf("no-answer\n");
    return noAnswer;
  }
  std::uint32_t answerLength = 0;
  std::memcpy(&answerLength, header + 1, 4);
  std::string answer(ntohl(answerLength), '\0');
  if (!readExactly(fd, answer.data(), answer.size())) {
    std::printf("no-answer\n");
    return noAnswer;
  }
  ::close(fd);
  std::printf("kind=%d answer=%s\n", header[0], answer.c_str());
  return header[0] == 0 ? answered : refused;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string command = argc > 1 ? argv[1] : "";
  const auto has = [argc](int count) { return argc >= 2 + count; };
  int status = usage;
  if (command == "whoami" && has(2)) {
    status = whoami(argv[2], portArgument(argv[3]));
  } else if (command == "hold" && has(2)) {
    status = hold(argv[2], portArgument(argv[3]));
  } else if (command == "udp" && has(2)) {
    status = udp(argv[2], portArgument(argv[3]));
  } else if (command == "bulk" && has(3)) {
    status = bulk(argv[2], portArgument(argv[3]), std::strtoull(argv[4], nullptr, 10),
                  has(4) && std::string(argv[5]) == "fast");
  } else if (command == "as-exe" && has(3)) {
    status = asExecutable(argv[2], argv[3], portArgument(argv[4]));
  } else if (command == "spawn" && has(1)) {
    status = spawn(argv + 2);
  } else if (command == "latency" && has(3)) {
    status = latency(argv[2], portArgument(argv[3]), std::atoi(argv[4]));
  } else if (command == "flood" && has(4)) {
    status = flood(argv[2], portArgument(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  } else if (command == "udpflood" && has(6)) {
    status = udpFlood(argv[2], portArgument(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                      std::atoi(argv[6]), std::atol(argv[7]));
  } else if (command == "message" && has(2)) {
    status = message(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: see the head of SandboxClient.cpp\n");
  }
  std::fflush(stdout);
  return status;
}
