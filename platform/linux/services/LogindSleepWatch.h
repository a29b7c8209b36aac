#pragma once

#include <memory>
#include <string>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/SleepWakeSource.h"

namespace linuxhost {

// The machine's sleep and wake as systemd-logind tells them on the system bus: its
// org.freedesktop.login1.Manager signal PrepareForSleep(true) before the machine sleeps,
// PrepareForSleep(false) after it woke.
//
// Any client of the bus may send a signal of that interface and member, and may send it to this
// connection alone, past every match. So the watch follows who owns org.freedesktop.login1
// (asked at every connection, then told by the bus's NameOwnerChanged) and heeds the signal only
// from that unique name; everything else is ignored.
//
// While logind is there, the watch holds a delay inhibitor lock ("sleep", mode "delay", taken
// from the owner by Inhibit): logind waits for its release (up to its InhibitDelayMaxSec) before
// the machine sleeps. A sleep hands the lock to the `sleeping` handler's `ready`, which releases
// it; the wake takes a new one. A lock logind refuses is logged, and sleep and wake are still
// told.
//
// Without a bus or without logind on it, one line says so and nothing else happens; a bus or a
// logind that comes later is heeded then. A bus that is away is sought as ReconnectingBus does,
// and the watch comes back on the new connection: matches, owner, lock.
class LogindSleepWatch : public SleepWakeSource {
 public:
  LogindSleepWatch(EventLoop& loop, std::string busAddress);
  ~LogindSleepWatch() override;
  LogindSleepWatch(const LogindSleepWatch&) = delete;
  LogindSleepWatch& operator=(const LogindSleepWatch&) = delete;

  void start(Handlers handlers) override;
  void stop() override;

 private:
  class Watch;

  EventLoop& loop_;
  // Lives on the loop's thread; tasks hold it for as long as they are queued.
  const std::shared_ptr<Watch> watch_;
};

}  // namespace linuxhost
