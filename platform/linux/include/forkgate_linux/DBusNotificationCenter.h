#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/InProcessNotificationCenter.h"
#include "platform/Error.h"
#include "platform/Mutex.h"
#include "platform/Notifications.h"

namespace linuxhost {

inline constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

// Darwin-style notifications as D-Bus signals on the system bus. A name maps to an interface
// and a member at its last dot: "io.veltrow.Forkgate.rulesChanged" is the signal rulesChanged of
// the interface io.veltrow.Forkgate, sent without arguments from the object path of the
// interface ("/io/veltrow/Forkgate"); signals from any path count. Any client may post one:
//
//   dbus-send --system --type=signal /io/veltrow/Forkgate io.veltrow.Forkgate.rulesChanged
//
// Who may post is the bus's to decide: the policy that ships with the extension
// (packaging/dbus) lets only root and the host user send the signal. The receiving side cannot
// check the sender itself, as a client such as dbus-send has left the bus by the time a question
// about it could be answered.
//
// Observers are kept and called as InProcessNotificationCenter does (on its delivery thread,
// never after removeObserver has returned). addObserver returns once the bus has taken the match
// for its name, so a signal sent after that is not missed. The bus runs on the event loop; it
// is connected at the first registration or post. After a loss (the bus restarted), and while
// observers wait for a bus that is not there yet, it is connected again on its own, at backoff
// delays of 50 ms doubling up to 5 s, and every match is added again, observers kept; the loss and
// the return are logged once each. Without a bus, and for names without a D-Bus form, posts reach
// this process's observers only, which is said in the log.
class DBusNotificationCenter : public platform::DarwinNotificationCenter {
 public:
  DBusNotificationCenter(EventLoop& loop, std::string busAddress);
  ~DBusNotificationCenter() override;
  DBusNotificationCenter(const DBusNotificationCenter&) = delete;
  DBusNotificationCenter& operator=(const DBusNotificationCenter&) = delete;

  // Leaves the bus and stops the deliveries; idempotent, not to be called from a callback.
  void stop() EXCLUDES(mutex_);

  ObserverId addObserver(const std::string& name, std::function<void()> callback) override
      EXCLUDES(mutex_);
  void removeObserver(ObserverId observer) override EXCLUDES(mutex_);
  void postNotification(const std::string& name) override;

 private:
  class Bus;

  EventLoop& loop_;
  InProcessNotificationCenter local_;
  // Lives on the loop's thread; tasks hold it for as long as they are queued.
  std::shared_ptr<Bus> bus_;
  platform::Mutex mutex_;
  std::map<ObserverId, std::string> nameOfObserver_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
};

// Sends the D-Bus form of the notification `name` to the bus at `busAddress` and returns once
// the bus has taken it (at most a few seconds), for a program that posts and then exits: the
// error says why it was not sent (no bus, a name without a D-Bus form, a bus that hung up).
platform::Expected<void> sendNotificationSignal(const std::string& busAddress,
                                                const std::string& name);

}  // namespace linuxhost
