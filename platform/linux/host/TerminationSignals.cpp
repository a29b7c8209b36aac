/*
 * Turns SIGTERM and SIGINT into handler calls on the event loop's thread. The mask and the
 * signalfd are built from one signal set, so what is blocked is what is read. Readiness drains the
 * descriptor, then arms the watch again for the next signal.
 */
#include "host/TerminationSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void TerminationSignals::block() {
  // Left unblocked, either signal would take its default action and end the process.
  const sigset_t set = terminationSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

platform::Expected<std::unique_ptr<TerminationSignals>> TerminationSignals::open(EventLoop& loop,
                                                                                 Handler handler) {
  const sigset_t set = terminationSet();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return platform::posix::lastError();
  return std::unique_ptr<TerminationSignals>(new TerminationSignals(loop, fd, std::move(handler)));
}

TerminationSignals::TerminationSignals(EventLoop& loop, int fd, Handler handler)
    : loop_(loop), socket_(std::make_shared<WatchedSocket>(loop, fd)) {
  serve(socket_, std::make_shared<const Handler>(std::move(handler)));
}

TerminationSignals::~TerminationSignals() { WatchedSocket::retire(loop_, std::move(socket_)); }

void TerminationSignals::serve(const std::shared_ptr<WatchedSocket>& socket,
                               const std::shared_ptr<const Handler>& handler) {
  // Held weakly, since a strong reference in the armed handler would keep the socket alive.
  socket->watch().whenReadable([handler, weak = std::weak_ptr(socket)] {
    const std::shared_ptr<WatchedSocket> socket = weak.lock();
    if (!socket) return;
    signalfd_siginfo info{};
    // With both signals pending this calls the handler twice; the third read fails with EAGAIN,
    // ending the loop.
    while (::read(socket->fd(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      (*handler)(static_cast<int>(info.ssi_signo));
    }
    // A watch's handler runs once, so later signals need it armed again.
    serve(socket, handler);
  });
}

}  // namespace linuxhost
