#include "services/ReconnectingBus.h"

#include <algorithm>
#include <utility>

namespace linuxhost {

namespace {

// After a loss the bus is tried again at once, then at doubling delays up to the cap: a bus
// that restarts is back within a second or two, one that stays away costs a try every few
// seconds.
constexpr double kFirstReconnectDelaySeconds = 0.05;
constexpr double kLongestReconnectDelaySeconds = 5.0;

}  // namespace

ReconnectingBus::ReconnectingBus(EventLoop& loop, std::string address, Events events)
    : loop_(loop),
      address_(std::move(address)),
      events_(std::move(events)),
      reconnectDelay_(kFirstReconnectDelaySeconds),
      self_(std::make_shared<ReconnectingBus*>(this)) {}

ReconnectingBus::~ReconnectingBus() {
  *self_ = nullptr;
  stop();
}

BusConnection* ReconnectingBus::connection() {
  if (connection_ || stopped_) return connection_.get();
  const std::weak_ptr<ReconnectingBus*> weakSelf = self_;
  platform::Expected<std::unique_ptr<BusConnection>> opened =
      BusConnection::open(loop_, address_, [this, weakSelf](const platform::Error& error) {
        // Not from inside the connection's own callback: it goes on the next turn.
        loop_.post([weakSelf, error] {
          if (const std::shared_ptr<ReconnectingBus*> self = weakSelf.lock(); self && *self) {
            (*self)->dropConnection(error);
          }
        });
      });
  if (!opened) {
    if (!unreachableSaid_ && events_.unreachable) events_.unreachable(opened.error());
    unreachableSaid_ = true;
    scheduleReconnect();
    return nullptr;
  }
  connection_ = std::move(*opened);
  unreachableSaid_ = false;
  if (reconnect_) loop_.cancelTimer(*reconnect_);
  reconnect_.reset();
  reconnectDelay_ = kFirstReconnectDelaySeconds;
  const bool again = std::exchange(lost_, false);
  if (events_.connected) events_.connected(*connection_, again);
  return connection_.get();
}

void ReconnectingBus::stop() {
  stopped_ = true;
  if (reconnect_) loop_.cancelTimer(*reconnect_);
  reconnect_.reset();
  connection_.reset();
}

void ReconnectingBus::dropConnection(const platform::Error& error) {
  if (!connection_) return;
  if (events_.lost) events_.lost(error);
  connection_.reset();
  lost_ = true;
  unreachableSaid_ = true;
  scheduleReconnect();
}

// The owner waits for what only a connection brings (signals, answers), so a bus that is away,
// lost or not there yet, is sought again without waiting for the owner's next use of it.
void ReconnectingBus::scheduleReconnect() {
  if (stopped_ || reconnect_) return;
  const double delay = reconnectDelay_;
  reconnectDelay_ = std::min(reconnectDelay_ * 2, kLongestReconnectDelaySeconds);
  const std::weak_ptr<ReconnectingBus*> weakSelf = self_;
  reconnect_ = loop_.runAfter(delay, [weakSelf] {
    const std::shared_ptr<ReconnectingBus*> self = weakSelf.lock();
    if (!self || !*self) return;
    ReconnectingBus& bus = **self;
    bus.reconnect_.reset();
    if (bus.stopped_ || bus.connection_ || (bus.events_.wanted && !bus.events_.wanted())) return;
    (void)bus.connection();  // a failed try schedules the next one
  });
}

}  // namespace linuxhost
