/*
 * Drives an sd-bus connection from an event loop. Operations that queue something on the bus end
 * in serve(), which processes until sd-bus has nothing left to do, then arms the descriptor watch
 * and a timer whose callbacks lead back into serve(). Matches and method calls give sd-bus a raw
 * Slot pointer as userdata, so the Slot handed to the caller is both the registration and the
 * storage its callbacks read. An error while serving goes to fail(), which ends serving for good
 * and reports the loss.
 */
#include "services/BusConnection.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace linuxhost {

namespace {

// sd-bus returns failures as negative errno values, so the sign is turned: -ENOTCONN becomes
// ENOTCONN.
platform::Error busError(int negativeErrno) { return platform::posixError(-negativeErrno); }

// Reads the clock that sd_bus_get_timeout's absolute deadlines refer to; another clock would make
// the difference in serve() meaningless. 2 s and 500,000 ns give 2,000,500.
std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// Releasing the slot is what cancels the match or call. slot_ is still null when the registration
// failed, which the unref accepts.
BusConnection::Slot::~Slot() { sd_bus_slot_unref(slot_); }

platform::Expected<std::unique_ptr<BusConnection>> BusConnection::open(EventLoop& loop,
                                                                       const std::string& address,
                                                                       LostHandler onLost) {
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result < 0) return busError(result);
  // The chain stops at the first failure and leaves its code in `result`. Address and client mode
  // have to be set before the start.
  if ((result = sd_bus_set_address(bus, address.c_str())) < 0 ||
      (result = sd_bus_set_bus_client(bus, 1)) < 0 || (result = sd_bus_start(bus)) < 0) {
    sd_bus_unref(bus);
    return busError(result);
  }
  // From here the connection owns `bus`. serve() can already fail, so onLost may run before open()
  // has returned.
  std::unique_ptr<BusConnection> connection(new BusConnection(loop, bus, std::move(onLost)));
  connection->serve();
  return connection;
}

BusConnection::BusConnection(EventLoop& loop, sd_bus* bus, LostHandler onLost)
    : loop_(loop),
      bus_(bus),
      onLost_(std::move(onLost)),
      self_(std::make_shared<BusConnection*>(this)) {}

BusConnection::~BusConnection() {
  *self_ = nullptr;
  // The watch and the timer go before the bus, because the watch is on a descriptor that the bus
  // closes.
  if (deadline_) loop_.cancelTimer(*deadline_);
  watch_.reset();
  // What is queued (a signal just emitted) still leaves; the socket is non-blocking, so this
  // never waits long.
  if (!failed_) sd_bus_flush(bus_);
  sd_bus_close_unref(bus_);
}

platform::Expected<std::unique_ptr<BusConnection::Subscription>> BusConnection::subscribe(
    const std::string& interface, const std::string& member, SignalHandler onSignal,
    std::function<void(std::optional<platform::Error>)> installed) {
  return subscribeMatching(
      "type='signal',interface='" + interface + "',member='" + member + "'",
      [onSignal = std::move(onSignal)](sd_bus_message&) { onSignal(); }, std::move(installed));
}

platform::Expected<std::unique_ptr<BusConnection::Subscription>> BusConnection::subscribeMatching(
    const std::string& rule, MessageHandler onMessage,
    std::function<void(std::optional<platform::Error>)> installed) {
  std::unique_ptr<Slot> subscription(new Slot);
  subscription->onMessage_ = std::move(onMessage);
  subscription->onInstalled_ = std::move(installed);
  // The handler is moved out of the slot before it runs, so it runs at most once and may drop its
  // own subscription without destroying itself midway.
  const sd_bus_message_handler_t added = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* subscription = static_cast<Slot*>(userdata);
    const std::optional<platform::Error> error = errorOfReply(*reply);
    auto installed = std::move(subscription->onInstalled_);
    subscription->onInstalled_ = nullptr;
    if (installed) installed(error);
    return 0;
  };
  // Both callbacks get the Slot's heap address as userdata; it stays the same when the unique_ptr
  // is moved to the caller.
  const int result = sd_bus_add_match_async(bus_, &subscription->slot_, rule.c_str(),
                                            &BusConnection::deliver, added, subscription.get());
  // On this path `installed` never runs; the returned error is the whole answer.
  if (result < 0) return busError(result);
  serve();
  return subscription;
}

platform::Expected<std::unique_ptr<BusConnection::Slot>> BusConnection::callMethod(
    const std::string& destination, const std::string& path, const std::string& interface,
    const std::string& member, const std::vector<std::string>& arguments, MessageHandler onReply) {
  sd_bus_message* call = nullptr;
  int result = sd_bus_message_new_method_call(bus_, &call, destination.c_str(), path.c_str(),
                                              interface.c_str(), member.c_str());
  // A failed creation or append ends the loop and skips the call below, so one exit handles every
  // failure after the message is released.
  for (auto argument = arguments.begin(); result >= 0 && argument != arguments.end(); ++argument) {
    result = sd_bus_message_append_basic(call, 's', argument->c_str());
  }
  std::unique_ptr<Slot> pending(new Slot);
  pending->onMessage_ = std::move(onReply);
  if (result >= 0) {
    result =
        sd_bus_call_async(bus_, &pending->slot_, call, &BusConnection::deliver, pending.get(), 0);
  }
  // A queued call is kept by sd-bus through its own reference, so this one is dropped on success
  // and failure alike.
  sd_bus_message_unref(call);
  if (result < 0) return busError(result);
  serve();
  return pending;
}

std::optional<platform::Error> BusConnection::errorOfReply(sd_bus_message& reply) {
  const sd_bus_error* failure = sd_bus_message_get_error(&reply);
  if (!failure) return std::nullopt;
  // The text falls back to the error's name when the peer sent no message.
  return platform::Error{"org.freedesktop.DBus", 1,
                         failure->message ? failure->message : failure->name};
}

int BusConnection::deliver(sd_bus_message* message, void* userdata, sd_bus_error*) {
  const MessageHandler handler = static_cast<Slot*>(userdata)->onMessage_;
  handler(*message);
  // Zero lets sd-bus offer the message to other matches as well; a positive value would stop it
  // here.
  return 0;
}

platform::Expected<void> BusConnection::emitSignal(const std::string& path,
                                                   const std::string& interface,
                                                   const std::string& member) {
  const int result =
      sd_bus_emit_signal(bus_, path.c_str(), interface.c_str(), member.c_str(), nullptr);
  if (result < 0) return busError(result);
  serve();
  return {};
}

void BusConnection::serve() {
  // A callback that sd_bus_process runs may queue more (a match, a signal); the outer call goes on
  // processing until the bus is idle, which covers it.
  if (failed_ || serving_) return;
  // Handlers run inside this loop, so they must not destroy the connection: bus_ and the members
  // are used again afterwards.
  serving_ = true;
  for (;;) {
    const int result = sd_bus_process(bus_, nullptr);
    if (result < 0) {
      serving_ = false;
      fail(result);
      return;
    }
    // A positive result means progress was made and more may be waiting; zero means the bus is
    // idle.
    if (result == 0) break;
  }
  serving_ = false;
  const int fd = sd_bus_get_fd(bus_);
  const int events = sd_bus_get_events(bus_);
  if (fd < 0 || events < 0) {
    fail(fd < 0 ? fd : events);
    return;
  }
  if (!watch_) watch_ = loop_.watch(fd);
  const std::weak_ptr<BusConnection*> weakSelf = self_;
  const auto again = [weakSelf] {
    if (const std::shared_ptr<BusConnection*> self = weakSelf.lock(); self && *self) {
      (*self)->serve();
    }
  };
  // Incoming signals may arrive at any time, so reading is always of interest.
  watch_->whenReadable(again);
  // A socket is writable most of the time, so this is asked for just when sd-bus has a use for it;
  // otherwise the loop would wake for nothing.
  if ((events & POLLOUT) != 0) watch_->whenWritable(again);

  if (deadline_) loop_.cancelTimer(*deadline_);
  deadline_.reset();
  std::uint64_t until = 0;
  // The deadline is absolute, and the largest value means there is none. With until = 5,250,000
  // and now = 5,000,000 the delay is 0.25 s; a deadline already past gives 0 instead of wrapping
  // around.
  if (sd_bus_get_timeout(bus_, &until) >= 0 && until != std::numeric_limits<std::uint64_t>::max()) {
    const std::uint64_t now = monotonicMicroseconds();
    const double delay = until > now ? static_cast<double>(until - now) / 1e6 : 0.0;
    deadline_ = loop_.runAfter(delay, again);
  }
}

// failed_ is set first, so a handler that reaches serve() again returns at once. onLost_ is moved
// to a local and cleared before the call, which keeps it from running twice.
void BusConnection::fail(int negativeErrno) {
  failed_ = true;
  if (deadline_) loop_.cancelTimer(*deadline_);
  deadline_.reset();
  watch_.reset();
  if (onLost_) {
    LostHandler lost = std::move(onLost_);
    onLost_ = nullptr;
    lost(busError(negativeErrno));
  }
}

}  // namespace linuxhost
