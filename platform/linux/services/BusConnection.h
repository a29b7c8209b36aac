#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forkgate_linux/EventLoop.h"
#include "platform/Error.h"

namespace linuxhost {

// One sd-bus client connection served by the event loop: the descriptor's readiness and the
// bus's own deadline become sd_bus_process calls, so nothing ever blocks on the bus. sd-bus is
// not thread-safe; every member, construction and destruction included, is for the loop's
// thread only, and the callbacks it takes run there too.
class BusConnection {
 public:
  // Called once when the bus fails after the connection was made; the owner then lets the
  // connection go (later, not from inside the callback).
  using LostHandler = std::function<void(const platform::Error&)>;
  using SignalHandler = std::function<void()>;
  // A signal that matched, or the reply (or error) to a method call; valid for the call only.
  using MessageHandler = std::function<void(sd_bus_message& message)>;

  // A match or a method call on the bus; dropping it removes the match, or forgets the call so
  // that its reply runs nothing.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class BusConnection;
    Slot() = default;
    sd_bus_slot* slot_ = nullptr;
    MessageHandler onMessage_;
    std::function<void(std::optional<platform::Error>)> onInstalled_;
  };
  using Subscription = Slot;

  // The error a reply carries, if it is one.
  static std::optional<platform::Error> errorOfReply(sd_bus_message& reply);

  // Connects to the bus at the address (such as "unix:path=/run/dbus/system_bus_socket") as a
  // client; authentication and the bus's greeting go on through the loop afterwards.
  static platform::Expected<std::unique_ptr<BusConnection>> open(EventLoop& loop,
                                                                 const std::string& address,
                                                                 LostHandler onLost);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Matches the signal interface.member from any sender and path. `installed` runs once, when
  // the bus has taken the match (no error) or refused it.
  platform::Expected<std::unique_ptr<Subscription>> subscribe(
      const std::string& interface, const std::string& member, SignalHandler onSignal,
      std::function<void(std::optional<platform::Error>)> installed);
  // The same for a match rule of D-Bus's own form ("type='signal',sender='...',..."); the
  // handler sees each matching message.
  platform::Expected<std::unique_ptr<Subscription>> subscribeMatching(
      const std::string& rule, MessageHandler onMessage,
      std::function<void(std::optional<platform::Error>)> installed);

  // Calls a method whose arguments are all strings; `onReply` runs once with the reply or the
  // error (the bus's own after its default timeout when the peer never answers).
  platform::Expected<std::unique_ptr<Slot>> callMethod(
      const std::string& destination, const std::string& path, const std::string& interface,
      const std::string& member, const std::vector<std::string>& arguments, MessageHandler onReply);

  // Queues a broadcast signal without arguments; it leaves as soon as the socket takes it.
  platform::Expected<void> emitSignal(const std::string& path, const std::string& interface,
                                      const std::string& member);

 private:
  BusConnection(EventLoop& loop, sd_bus* bus, LostHandler onLost);

  // Runs what the bus has to do, then waits for what it waits for next.
  void serve();
  void fail(int negativeErrno);
  // Runs a slot's handler; from a copy, since the handler may drop its own slot.
  static int deliver(sd_bus_message* message, void* userdata, sd_bus_error* error);

  EventLoop& loop_;
  sd_bus* bus_;
  LostHandler onLost_;
  bool failed_ = false;
  bool serving_ = false;
  std::unique_ptr<EventLoop::Watch> watch_;
  std::optional<EventLoop::TimerId> deadline_;
  // Lets loop tasks and timers that outlive the connection see that it is gone.
  std::shared_ptr<BusConnection*> self_;
};

}  // namespace linuxhost
