#include "services/LogindSleepWatch.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/Log.h"
#include "services/BusConnection.h"
#include "services/LoopTaskWait.h"
#include "services/ReconnectingBus.h"

namespace linuxhost {

namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kBusDriverName = "org.freedesktop.DBus";
// The sender in the rules lets the bus drop what others broadcast; what a peer sends to this
// connection alone passes every rule, which is why the handlers check the sender themselves.
constexpr const char* kPrepareForSleepRule =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
constexpr const char* kOwnerChangesRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

const platform::Logger& sleepLog() {
  static const platform::Logger logger("io.veltrow.Forkgate.Platform", "SleepWake");
  return logger;
}

// The descriptor that holds logind's delay lock; closing it releases the lock. Released once,
// from whichever thread comes first.
class DelayLock {
 public:
  explicit DelayLock(int fd) : fd_(fd) {}
  ~DelayLock() { release(); }
  DelayLock(const DelayLock&) = delete;
  DelayLock& operator=(const DelayLock&) = delete;

  void release() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
};

bool sentBy(sd_bus_message& message, const std::string& name) {
  const char* sender = sd_bus_message_get_sender(&message);
  return sender != nullptr && name == sender;
}

}  // namespace

// The bus side, touched on the loop's thread only.
class LogindSleepWatch::Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(EventLoop& loop, std::string address)
      : bus_(loop, std::move(address),
             ReconnectingBus::Events{
                 .connected = [this](BusConnection& connection,
                                     bool again) { connected(connection, again); },
                 .lost = [this](const platform::Error& error) { lost(error); },
                 .unreachable =
                     [this](const platform::Error& error) {
                       sleepLog().error(
                           "System bus %{public}s not reachable (%{public}s); sleep and wake are "
                           "not delivered to the proxy",
                           bus_.address(), error.localizedDescription);
                     },
                 .wanted = nullptr,
             }) {}

  void start(Handlers handlers) {
    handlers_ = std::move(handlers);
    (void)bus_.connection();
  }

  void stop() {
    handlers_ = {};
    forget();
    bus_.stop();
  }

 private:
  // off: no connection; lookingUp: connected, the owner of logind's name asked for; absent: no
  // one owns it; present: `owner_` does, and only its signals count.
  enum class Logind { off, lookingUp, absent, present };

  void connected(BusConnection& connection, bool again) {
    if (again) {
      sleepLog().info("System bus %{public}s is back; sleep and wake are watched again",
                      bus_.address());
    }
    logind_ = Logind::lookingUp;
    const std::weak_ptr<Watch> weakSelf = weak_from_this();
    const auto refused = [weakSelf](std::optional<platform::Error> error) {
      const std::shared_ptr<Watch> self = weakSelf.lock();
      if (self && error) self->notWatched(*error);
    };
    // The matches go out before the question, so no change of owner falls between them.
    platform::Expected<std::unique_ptr<BusConnection::Slot>> ownerChanges =
        connection.subscribeMatching(
            kOwnerChangesRule,
            [weakSelf](sd_bus_message& message) {
              if (const std::shared_ptr<Watch> self = weakSelf.lock()) self->ownerChanged(message);
            },
            refused);
    platform::Expected<std::unique_ptr<BusConnection::Slot>> prepareForSleep =
        connection.subscribeMatching(
            kPrepareForSleepRule,
            [weakSelf](sd_bus_message& message) {
              if (const std::shared_ptr<Watch> self = weakSelf.lock())
                self->prepareForSleep(message);
            },
            refused);
    platform::Expected<std::unique_ptr<BusConnection::Slot>> ownerQuery =
        connection.callMethod(kBusDriverName, "/org/freedesktop/DBus", kBusDriverName,
                              "GetNameOwner", {kLogindName}, [weakSelf](sd_bus_message& reply) {
                                if (const std::shared_ptr<Watch> self = weakSelf.lock())
                                  self->ownerAnswered(reply);
                              });
    for (auto* slot : {&ownerChanges, &prepareForSleep, &ownerQuery}) {
      if (!*slot) {
        notWatched(slot->error());
        return;
      }
    }
    ownerChanges_ = std::move(*ownerChanges);
    prepareForSleep_ = std::move(*prepareForSleep);
    ownerQuery_ = std::move(*ownerQuery);
  }

  void notWatched(const platform::Error& error) {
    sleepLog().error(
        "logind's signals not watched on the bus %{public}s (%{public}s); sleep and wake are not "
        "delivered to the proxy",
        bus_.address(), error.localizedDescription);
    forget();
  }

  void lost(const platform::Error& error) {
    sleepLog().error(
        "Lost the system bus %{public}s (%{public}s); sleep and wake are not delivered to the "
        "proxy until it is back",
        bus_.address(), error.localizedDescription);
    forget();
  }

  // Everything that belonged to the connection or to logind's owner goes; a lock already handed
  // to a sleep stays with it.
  void forget() {
    prepareForSleep_.reset();
    ownerChanges_.reset();
    ownerQuery_.reset();
    lockRequest_.reset();
    lock_.reset();
    owner_.clear();
    logind_ = Logind::off;
  }

  void ownerAnswered(sd_bus_message& reply) {
    ownerQuery_.reset();
    if (const std::optional<platform::Error> error = BusConnection::errorOfReply(reply)) {
      ownerIs("", error->localizedDescription);
      return;
    }
    const char* owner = nullptr;
    if (sd_bus_message_read_basic(&reply, 's', &owner) < 0 || owner == nullptr) {
      ownerIs("", platform::posixError(EBADMSG).localizedDescription);
      return;
    }
    ownerIs(owner, "");
  }

  void ownerChanged(sd_bus_message& message) {
    // Only the bus itself sends as its own name; a peer's imitation is ignored.
    if (!sentBy(message, kBusDriverName)) return;
    const char* name = nullptr;
    const char* previous = nullptr;
    const char* owner = nullptr;
    if (sd_bus_message_read(&message, "sss", &name, &previous, &owner) < 0 || owner == nullptr ||
        std::string(name) != kLogindName) {
      return;
    }
    ownerIs(owner, "it left the bus");
  }

  void ownerIs(const std::string& owner, const std::string& whyNone) {
    if (logind_ == Logind::off) return;
    if (logind_ == Logind::present && owner == owner_) return;
    // A lock of another owner is no lock of this one.
    lockRequest_.reset();
    lock_.reset();
    owner_ = owner;
    if (owner.empty()) {
      // A machine may run without logind (a container, a minimal system): the proxy works all the
      // same, only without hearing of sleep and wake.
      if (logind_ != Logind::absent) {
        sleepLog().info(
            "logind is not on the bus %{public}s (%{public}s); until it is, the proxy is not told "
            "of sleep and wake, so after a wake it neither reloads its configuration nor looks "
            "for VPN clients again",
            bus_.address(), whyNone);
      }
      logind_ = Logind::absent;
      return;
    }
    logind_ = Logind::present;
    sleepLog().info("Sleep and wake come from logind (%{public}s)", owner_);
    takeLock();
  }

  void prepareForSleep(sd_bus_message& message) {
    if (logind_ != Logind::present || !sentBy(message, owner_)) return;
    int sleeping = 0;
    if (sd_bus_message_read_basic(&message, 'b', &sleeping) < 0) return;
    if (sleeping) {
      // A lock still on its way would come too late for this sleep.
      lockRequest_.reset();
      const std::shared_ptr<DelayLock> lock = std::move(lock_);
      if (handlers_.sleeping) {
        handlers_.sleeping([lock] {
          if (lock) lock->release();
        });
      }
      return;
    }
    if (handlers_.woke) handlers_.woke();
    takeLock();
  }

  void takeLock() {
    if (logind_ != Logind::present || lock_ || lockRequest_) return;
    BusConnection* connection = bus_.connection();
    if (!connection) return;
    const std::weak_ptr<Watch> weakSelf = weak_from_this();
    // Asked of the owner itself, so the lock is the one whose signals count.
    platform::Expected<std::unique_ptr<BusConnection::Slot>> request = connection->callMethod(
        owner_, kLogindPath, kManagerInterface, "Inhibit",
        {"sleep", "Forkgate", "The transparent proxy is told before the machine sleeps", "delay"},
        [weakSelf](sd_bus_message& reply) {
          if (const std::shared_ptr<Watch> self = weakSelf.lock()) self->lockAnswered(reply);
        });
    if (!request) {
      lockNotTaken(request.error());
      return;
    }
    lockRequest_ = std::move(*request);
  }

  void lockAnswered(sd_bus_message& reply) {
    lockRequest_.reset();
    if (const std::optional<platform::Error> error = BusConnection::errorOfReply(reply)) {
      lockNotTaken(*error);
      return;
    }
    int fd = -1;
    if (sd_bus_message_read_basic(&reply, 'h', &fd) < 0) {
      lockNotTaken(platform::posixError(EBADMSG));
      return;
    }
    // The message owns the descriptor it carries; the lock needs one of its own.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      lockNotTaken(platform::posixError(errno));
      return;
    }
    lock_ = std::make_shared<DelayLock>(own);
    sleepLog().debug("Sleep delay lock taken from logind (%{public}s)", owner_);
  }

  static void lockNotTaken(const platform::Error& error) {
    sleepLog().error(
        "Sleep delay lock not taken from logind (%{public}s); the machine may sleep before the "
        "proxy is told",
        error.localizedDescription);
  }

  Handlers handlers_;
  ReconnectingBus bus_;
  // After the bus: the slots go before the connection they belong to.
  std::unique_ptr<BusConnection::Slot> ownerChanges_;
  std::unique_ptr<BusConnection::Slot> prepareForSleep_;
  std::unique_ptr<BusConnection::Slot> ownerQuery_;
  std::unique_ptr<BusConnection::Slot> lockRequest_;
  std::shared_ptr<DelayLock> lock_;
  Logind logind_ = Logind::off;
  std::string owner_;
};

LogindSleepWatch::LogindSleepWatch(EventLoop& loop, std::string busAddress)
    : loop_(loop), watch_(std::make_shared<Watch>(loop, std::move(busAddress))) {}

LogindSleepWatch::~LogindSleepWatch() { stop(); }

void LogindSleepWatch::start(Handlers handlers) {
  loop_.post([watch = watch_, handlers = std::move(handlers)]() mutable {
    watch->start(std::move(handlers));
  });
}

void LogindSleepWatch::stop() {
  runOnLoopAndWait(loop_, [watch = watch_] { watch->stop(); });
}

}  // namespace linuxhost
