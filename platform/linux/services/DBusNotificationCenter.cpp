/*
 * Delivers named notifications between processes as D-Bus broadcast signals, and within the
 * process through an in-process center that holds the callbacks. The public methods post their bus
 * work to the event loop, where `Bus` keeps one match per observed name. A posted name goes out as
 * a signal, and a matching signal that comes in runs the local observers of that name. Without a
 * connection, or with a name that has no D-Bus form, a notification goes straight to the local
 * observers. The mutex guards only the stop flag and the map from observer to name, since the
 * subscriptions belong to the loop's thread.
 */
#include "forkgate_linux/DBusNotificationCenter.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <utility>

#include "platform/Log.h"
#include "services/BusConnection.h"
#include "services/LoopTaskWait.h"
#include "services/ReconnectingBus.h"

namespace linuxhost {

namespace {

// How long a registration or a stop waits for the bus; only a bus that hangs takes this long.
constexpr auto kBusAnswerWait = std::chrono::seconds(5);
// The same wait in the unit sd-bus takes; the two constants have to change together.
constexpr std::uint64_t kBusAnswerWaitMicroseconds = 5'000'000;

const platform::Logger& notificationLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "Notifications");
  return logger;
}

struct BusForm {
  std::string interface;
  std::string member;
  std::string path;
};

// Splits at the last dot: "a.b.Changed" gives interface "a.b", member "Changed" and path "/a/b".
// "a.Changed" gives nothing, because a D-Bus interface name needs at least two elements.
std::optional<BusForm> busFormOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  BusForm form{name.substr(0, dot), name.substr(dot + 1), "/"};
  // sd-bus answers 0 for an invalid name and a negative errno for a failed check; both count as no
  // form.
  if (sd_bus_interface_name_is_valid(form.interface.c_str()) <= 0 ||
      sd_bus_member_name_is_valid(form.member.c_str()) <= 0) {
    return std::nullopt;
  }
  for (const char c : form.interface) form.path.push_back(c == '.' ? '/' : c);
  return form;
}

void logProcessLocal(const std::string& name) {
  notificationLog().error(
      "Notification name %{public}s has no D-Bus interface and member; it reaches observers in "
      "this process only",
      name);
}

}  // namespace

// The bus side, touched on the loop's thread only.
class DBusNotificationCenter::Bus : public std::enable_shared_from_this<Bus> {
 public:
  Bus(EventLoop& loop, std::string address, InProcessNotificationCenter& local)
      : local_(local),
        bus_(loop, std::move(address),
             ReconnectingBus::Events{
                 .connected = [this](BusConnection&, bool again) { connected(again); },
                 .lost = [this](const platform::Error& error) { lost(error); },
                 .unreachable =
                     [this](const platform::Error& error) {
                       notificationLog().error(
                           "System bus %{public}s not reachable (%{public}s); notifications "
                           "reach observers in this process only",
                           bus_.address(), error.localizedDescription);
                     },
                 .wanted = [this] { return !subscriptions_.empty(); },
             }) {}

  // Observers of one name share one match, so only the count grows for the second. Where `done` is
  // dropped unset, its future still becomes ready, which is enough for addObserver: it waits on
  // the future but never reads it.
  void subscribe(const std::string& name, const BusForm& form,
                 std::shared_ptr<std::promise<void>> done) {
    Subscription& subscription = subscriptions_[name];
    subscription.form = form;
    ++subscription.observers;
    if (!bus_.connection()) return;  // `done` goes with this call: nothing to wait for
    if (!subscription.match) {
      install(name, subscription);
    }
    if (subscription.installed) return;
    subscription.waiting.push_back(std::move(done));
  }

  // Erasing the entry with the last observer destroys its match, which removes it from the bus.
  void unsubscribe(const std::string& name) {
    const auto found = subscriptions_.find(name);
    if (found == subscriptions_.end()) return;
    if (--found->second.observers == 0) subscriptions_.erase(found);
  }

  // With a connection the local observers are not called here: the bus sends the signal back to
  // this process's own match, and calling them as well would run each callback twice.
  void emit(const std::string& name, const BusForm& form) {
    BusConnection* connection = bus_.connection();
    if (!connection) {
      local_.postNotification(name);
      return;
    }
    const platform::Expected<void> sent =
        connection->emitSignal(form.path, form.interface, form.member);
    if (!sent) {
      notificationLog().error("Notification %{public}s not sent on the bus (%{public}s)", name,
                              sent.error().localizedDescription);
      local_.postNotification(name);
    }
  }

  void disconnect() {
    subscriptions_.clear();  // the matches go before the connection they belong to
    bus_.stop();
  }

 private:
  struct Subscription {
    BusForm form;
    int observers = 0;
    std::unique_ptr<BusConnection::Subscription> match;
    // The bus has answered for this match, whether it took or refused it.
    bool installed = false;
    // Callers of addObserver still blocked; clearing the list releases them too.
    std::vector<std::shared_ptr<std::promise<void>>> waiting;
  };

  void connected(bool again) {
    if (again) {
      notificationLog().info("System bus %{public}s is back; its matches are added again",
                             bus_.address());
    }
    // Also covers names observed before the first connection, for which subscribe could install
    // nothing.
    for (auto& [name, subscription] : subscriptions_) install(name, subscription);
  }

  void lost(const platform::Error& error) {
    notificationLog().error(
        "Lost the system bus %{public}s (%{public}s); notifications reach observers in this "
        "process only until it is back",
        bus_.address(), error.localizedDescription);
    // The entries and their observer counts stay, so that connected() can install the matches
    // again; only what belonged to the dead connection goes.
    for (auto& [name, subscription] : subscriptions_) {
      subscription.match.reset();
      subscription.installed = false;
      subscription.waiting.clear();
    }
  }

  // Needs a live connection. The callbacks hold the Bus weakly because it owns the match that
  // holds them: a strong pointer would be a cycle that keeps both alive.
  void install(const std::string& name, Subscription& subscription) {
    const std::weak_ptr<Bus> weakSelf = weak_from_this();
    platform::Expected<std::unique_ptr<BusConnection::Subscription>> match =
        bus_.connection()->subscribe(
            subscription.form.interface, subscription.form.member,
            [weakSelf, name] {
              if (const std::shared_ptr<Bus> self = weakSelf.lock())
                self->local_.postNotification(name);
            },
            [weakSelf, name](std::optional<platform::Error> error) {
              if (const std::shared_ptr<Bus> self = weakSelf.lock()) self->installed(name, error);
            });
    if (!match) {
      notificationLog().error("Could not observe %{public}s on the bus (%{public}s)", name,
                              match.error().localizedDescription);
      subscription.waiting.clear();
      return;
    }
    subscription.match = std::move(*match);
  }

  void installed(const std::string& name, const std::optional<platform::Error>& error) {
    // Looked up again by name, since the last observer may have gone while the bus was answering.
    const auto found = subscriptions_.find(name);
    if (found == subscriptions_.end()) return;
    if (error) {
      notificationLog().error("The bus refused to match %{public}s (%{public}s)", name,
                              error->localizedDescription);
    }
    // Set after a refusal as well, so that later observers of the name do not wait for an answer
    // that has already come.
    found->second.installed = true;
    for (const auto& done : found->second.waiting) done->set_value();
    found->second.waiting.clear();
  }

  InProcessNotificationCenter& local_;
  ReconnectingBus bus_;
  // After the bus: the matches go before the connection they belong to.
  std::map<std::string, Subscription> subscriptions_;
};

DBusNotificationCenter::DBusNotificationCenter(EventLoop& loop, std::string busAddress)
    : loop_(loop), bus_(std::make_shared<Bus>(loop, std::move(busAddress), local_)) {}

DBusNotificationCenter::~DBusNotificationCenter() { stop(); }

// Only the first call does the work; the destructor's call after an explicit stop returns at once.
// The lock is released before the wait, because a loop task that calls addObserver or
// removeObserver needs the same mutex and would otherwise deadlock with it.
void DBusNotificationCenter::stop() {
  {
    platform::MutexLock lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  runOnLoopAndWait(loop_, [bus = bus_] { bus->disconnect(); });
  local_.stop();
}

platform::DarwinNotificationCenter::ObserverId DBusNotificationCenter::addObserver(
    const std::string& name, std::function<void()> callback) {
  // Registered locally before the match is requested, so a signal that arrives as soon as the
  // match is in place finds its callback.
  const ObserverId id = local_.addObserver(name, std::move(callback));
  const std::optional<BusForm> form = busFormOf(name);
  if (!form) {
    logProcessLocal(name);
    return id;
  }
  {
    platform::MutexLock lock(mutex_);
    if (stopped_) return id;
    // Only observers with a bus side are entered here; removeObserver relies on that to know
    // whether there is a subscription to give back.
    nameOfObserver_.emplace(id, name);
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> installed = done->get_future();
  loop_.post([bus = bus_, name, form = *form, done]() mutable {
    bus->subscribe(name, form, std::move(done));
  });
  // The task must hold the last reference: if this one stayed, dropping the promise on the loop
  // would not wake the wait below, and registering without a bus would take the full five seconds.
  done.reset();
  // On the loop's own thread a wait would block the very task it waits for, so there the match is
  // installed after the return.
  if (!loop_.isLoopThread()) installed.wait_for(kBusAnswerWait);
  return id;
}

void DBusNotificationCenter::removeObserver(ObserverId observer) {
  local_.removeObserver(observer);
  std::string name;
  {
    platform::MutexLock lock(mutex_);
    const auto found = nameOfObserver_.find(observer);
    if (found == nameOfObserver_.end()) return;
    name = std::move(found->second);
    nameOfObserver_.erase(found);
  }
  loop_.post([bus = bus_, name] { bus->unsubscribe(name); });
}

// Returns before the signal is sent; a failure on the loop is logged, not reported to the caller.
void DBusNotificationCenter::postNotification(const std::string& name) {
  const std::optional<BusForm> form = busFormOf(name);
  if (!form) {
    logProcessLocal(name);
    local_.postNotification(name);
    return;
  }
  loop_.post([bus = bus_, name, form = *form] { bus->emit(name, form); });
}

// Works without an event loop, on a connection of its own, and blocks until the bus has answered
// or a step fails.
platform::Expected<void> sendNotificationSignal(const std::string& busAddress,
                                                const std::string& name) {
  const std::optional<BusForm> form = busFormOf(name);
  if (!form) return platform::posixError(EINVAL);
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result < 0) return platform::posixError(-result);
  // The first step that fails leaves its negative errno in `result` and skips the rest. The
  // address, client mode and timeout have to be set before the start.
  if ((result = sd_bus_set_address(bus, busAddress.c_str())) >= 0 &&
      (result = sd_bus_set_bus_client(bus, 1)) >= 0 &&
      (result = sd_bus_set_method_call_timeout(bus, kBusAnswerWaitMicroseconds)) >= 0 &&
      (result = sd_bus_start(bus)) >= 0 &&
      (result = sd_bus_emit_signal(bus, form->path.c_str(), form->interface.c_str(),
                                   form->member.c_str(), nullptr)) >= 0) {
    // A round trip to the bus after the signal: the bus handles a connection's messages in
    // order, so its answer comes once it has taken the signal and passed it on, which
    // sd_bus_flush alone (bytes in the socket) does not tell. GetId, since the stock system
    // bus policy lets everyone call the bus's own interface but refuses Peer.Ping to everyone,
    // root included.
    result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetId", nullptr, nullptr, nullptr);
  }
  // Reached on success and failure alike, so the connection is released on both paths; `result`
  // already holds the outcome.
  sd_bus_flush_close_unref(bus);
  if (result < 0) return platform::posixError(-result);
  return {};
}

}  // namespace linuxhost
