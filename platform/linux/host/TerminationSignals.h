#pragma once

#include <functional>
#include <memory>

#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/EventLoop.h"
#include "platform/Error.h"

namespace linuxhost {

// SIGTERM and SIGINT read from a signalfd on the event loop rather than caught by a handler, so
// that what they start runs as ordinary work. The signals must be blocked in every thread, so
// block() runs before the process starts its first thread; the threads inherit the mask.
class TerminationSignals {
 public:
  // The handler gets the signal's number, on the loop's thread; it must hand its work on.
  using Handler = std::function<void(int signal)>;

  static void block();
  static platform::Expected<std::unique_ptr<TerminationSignals>> open(EventLoop& loop,
                                                                      Handler handler);
  ~TerminationSignals();

 private:
  TerminationSignals(EventLoop& loop, int fd, Handler handler);
  static void serve(const std::shared_ptr<WatchedSocket>& socket,
                    const std::shared_ptr<const Handler>& handler);

  EventLoop& loop_;
  std::shared_ptr<WatchedSocket> socket_;
};

}  // namespace linuxhost
