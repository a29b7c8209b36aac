/*
 * Turns kernel route events into path reports. The loop's thread drains the event socket, sets
 * changed_ and queues a report unless one is pending; the report then reads and delivers paths on
 * the monitor's queue until changed_ stays false. Callbacks hold weak references, so neither the
 * loop nor the queue keeps the monitor alive.
 */
#include "network/LinuxPathMonitor.h"

#include <utility>

#include "network/RouteEvents.h"

namespace linuxhost {

LinuxPathMonitor::~LinuxPathMonitor() {
  platform::MutexLock lock(mutex_);
  WatchedSocket::retire(*loop_, std::move(events_));
}

void LinuxPathMonitor::setPathUpdateHandler(PathUpdateHandler handler) {
  PathUpdateHandler replaced;  // released with no lock held
  platform::MutexLock lock(mutex_);
  replaced = std::move(handler_);
  if (!cancelled_) handler_ = std::move(handler);
}

void LinuxPathMonitor::start(platform::DispatchQueue& queue) {
  platform::MutexLock lock(mutex_);
  // A second start, or one after cancel(), does nothing.
  if (queue_ != nullptr || cancelled_) return;
  queue_ = &queue;
  // Both sockets are opened here, so that they belong to the starting thread's namespace.
  platform::Expected<int> events = RouteEvents::open();
  platform::Expected<std::unique_ptr<LinkStateReader>> reader = LinkStateReader::open();
  // Either socket may fail to open: without events the first path is still reported, without a
  // reader none is.
  if (events) events_ = std::make_shared<WatchedSocket>(*loop_, *events);
  if (reader) reader_ = std::move(*reader);
  if (events_) armEvents();
  changed_ = true;
  scheduleReport();
}

void LinuxPathMonitor::cancel() {
  // Declared before the lock and so destroyed after it is released: destroying a handler can run
  // code of its captures that calls back into the monitor.
  PathUpdateHandler released;
  platform::MutexLock lock(mutex_);
  cancelled_ = true;
  released = std::move(handler_);
  WatchedSocket::retire(*loop_, std::move(events_));
}

void LinuxPathMonitor::armEvents() {
  events_->watch().whenReadable([weak = weak_from_this()] {
    if (const std::shared_ptr<LinuxPathMonitor> self = weak.lock()) self->eventsArrived();
  });
}

void LinuxPathMonitor::eventsArrived() {
  platform::MutexLock lock(mutex_);
  if (cancelled_ || !events_) return;
  const bool changed = RouteEvents::drain(events_->fd());
  // Armed again before the early return, so that a wake-up without a change does not end the
  // watch.
  armEvents();
  if (!changed) return;
  changed_ = true;
  scheduleReport();
}

void LinuxPathMonitor::scheduleReport() {
  if (reporting_) return;  // the running report reads the path again before it ends
  reporting_ = true;
  queue_->async([weak = weak_from_this()] {
    if (const std::shared_ptr<LinuxPathMonitor> self = weak.lock()) self->report();
  });
}

void LinuxPathMonitor::report() {
  for (;;) {
    {
      platform::MutexLock lock(mutex_);
      if (cancelled_ || !changed_) {
        // Cleared under the same lock that found changed_ false, so a later event queues a new
        // report instead of relying on this one.
        reporting_ = false;
        return;
      }
      // Cleared before the read: an event during the read sets it again and the loop goes round
      // once more.
      changed_ = false;
    }
    if (!reader_) {
      platform::MutexLock lock(mutex_);
      reporting_ = false;
      return;
    }
    platform::Expected<platform::NWPath> path = reader_->readPath();
    PathUpdateHandler handler;
    {
      platform::MutexLock lock(mutex_);
      // A failed read leaves lastReported_ as it was. An unchanged interface list, as after a
      // route event that alters no ranking, is not reported twice.
      if (cancelled_ || !path || lastReported_ == path->availableInterfaces) continue;
      lastReported_ = path->availableInterfaces;
      handler = handler_;
    }
    // Called with the lock released, so the handler may call cancel() or replace itself.
    if (handler) handler(path.value());
  }
}

}  // namespace linuxhost
