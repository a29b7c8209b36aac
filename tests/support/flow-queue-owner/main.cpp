// The owner of the flow queue that the interception tests kill: inside the named network
// namespace it installs the interception rules of TCP, UDP and watched flows, holds the queue,
// refuses every new flow and kills every watched one. It writes one line on its standard output,
// "ready" or what failed, and then lives until it is killed or its standard input ends.
//   flow-queue-owner NAMESPACE
// A program of its own, so that the tests start it with exec: a fork of the threaded test
// process that runs on without exec may find its allocator locked by a thread it did not copy.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return answer("usage: flow-queue-owner NAMESPACE", 2);
  // Never anywhere else: the rules would be the machine's own.
  if (!forkgate_test::enterNetworkNamespace(argv[1])) {
    return answer(
        std::string("cannot enter network namespace ") + argv[1] + ": " + std::strerror(errno), 1);
  }
  linuxhost::SpawnedCommandRunner runner;
  linuxhost::IptablesInterceptionRules rules(runner);
  linuxhost::NetfilterFlowQueue queue;
  if (const std::optional<platform::Error> refused =
          rules.apply({.proxyTcp = true, .proxyUdp = true, .filterFlows = true})) {
    return answer(refused->localizedDescription, 1);
  }
  if (const std::optional<platform::Error> failed = queue.start(
          [](const linuxhost::HeldFlow&) { return linuxhost::NewFlowVerdict::reject; },
          [](const linuxhost::OutboundPayload&) { return linuxhost::PayloadVerdict::kill; })) {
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
