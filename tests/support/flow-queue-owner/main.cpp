// The owner of the flow queue that the interception tests kill: inside the named network
// namespace it installs the interception rules of TCP, UDP and watched flows, holds the queue,
// refuses every new flow and kills every watched one; with a takeover port, the nat table sends
// the proxy's taken-over TCP flows there as well. It writes one line on its standard output,
// "ready" or what failed, and then lives until it is killed or its standard input ends.
// With --hold, the rules hold new flows back once it is gone instead of letting them pass.
//   flow-queue-owner NAMESPACE [--takeover-port PORT] [--hold]
// A program of its own, so that the tests start it with exec: a fork of the threaded test
// process that runs on without exec may find its allocator locked by a thread it did not copy.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "interception/CommandRunner.h"
#include "interception/IptablesInterceptionRules.h"
#include "interception/NetfilterFlowQueue.h"
#include "support/NetworkNamespace.h"

namespace {

int answer(const std::string& line, int exitCode) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return exitCode;
}

// Returns at the end of standard input.
void waitForTheEndOfInput() {
  for (;;) {
    char buffer[64];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
  }
}

// A port from 1 to 65535 written out whole; nothing for any other text.
std::optional<std::uint16_t> portNamed(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage =
      "usage: flow-queue-owner NAMESPACE [--takeover-port PORT] [--hold]";
  if (argc < 2) return answer(kUsage, 2);
  std::uint16_t takeoverPort = 0;
  bool hold = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view option(argv[i]);
    if (option == "--hold") {
      hold = true;
      continue;
    }
    const std::optional<std::uint16_t> port = i + 1 < argc ? portNamed(argv[i + 1]) : std::nullopt;
    if (option != "--takeover-port" || !port) return answer(kUsage, 2);
    takeoverPort = *port;
    ++i;
  }
  // Never anywhere else: the rules would be the machine's own.
  if (!forkgate_test::enterNetworkNamespace(argv[1])) {
    return answer(
        std::string("cannot enter network namespace ") + argv[1] + ": " + std::strerror(errno), 1);
  }
  linuxhost::SpawnedCommandRunner runner;
  linuxhost::IptablesInterceptionRules rules(runner);
  linuxhost::NetfilterFlowQueue queue;
  if (const std::optional<platform::Error> refused = rules.apply({.proxyTcp = true,
                                                                  .proxyUdp = true,
                                                                  .filterFlows = true,
                                                                  .takeoverPort = takeoverPort,
                                                                  .holdWithoutListener = hold})) {
    return answer(refused->localizedDescription, 1);
  }
  if (const std::optional<platform::Error> failed = queue.start(
          [](const linuxhost::HeldFlow&) { return linuxhost::NewFlowVerdict::reject; },
          [](const linuxhost::OutboundPayload&) { return linuxhost::PayloadVerdict::kill; }, {})) {
    rules.removeAll();
    return answer(failed->localizedDescription, 1);
  }
  answer("ready", 0);
  waitForTheEndOfInput();
  // The rules go first, so that nothing is queued after the queue's last read.
  rules.removeAll();
  queue.stop();
  return 0;
}
