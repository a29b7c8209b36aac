#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "dispatch/WatchedSocket.h"
#include "forkgate_linux/EventLoop.h"
#include "network/LinkStateReader.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"
#include "platform/Network.h"

namespace linuxhost {

// Watches the links, addresses and routes of the network namespace of the thread that starts it.
// Once started it reports the current path, then the path after every change that alters it: a
// burst of kernel events (a link coming up with its addresses and routes) is read as one change.
// The kernel's events wake the loop's thread, which only notes them; the path is read and
// reported on the monitor's queue, one report at a time, so reports never overtake each other
// even on a concurrent queue. A path that cannot be read (the kernel did not answer within a
// second) is left out; the next change reports afresh. Nothing is reported once cancelled.
class LinuxPathMonitor : public platform::NWPathMonitor,
                         public std::enable_shared_from_this<LinuxPathMonitor> {
 public:
  explicit LinuxPathMonitor(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  ~LinuxPathMonitor() override;

  void setPathUpdateHandler(PathUpdateHandler handler) override EXCLUDES(mutex_);
  void start(platform::DispatchQueue& queue) override EXCLUDES(mutex_);
  void cancel() override EXCLUDES(mutex_);

 private:
  void eventsArrived() EXCLUDES(mutex_);
  void armEvents() REQUIRES(mutex_);
  void scheduleReport() REQUIRES(mutex_);
  void report() EXCLUDES(mutex_);

  const std::shared_ptr<EventLoop> loop_;
  platform::Mutex mutex_;
  PathUpdateHandler handler_ GUARDED_BY(mutex_);
  platform::DispatchQueue* queue_ GUARDED_BY(mutex_) = nullptr;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<WatchedSocket> events_ GUARDED_BY(mutex_);
  // Used by the one report that runs; the report running is the only one to touch it.
  std::unique_ptr<LinkStateReader> reader_;
  bool changed_ GUARDED_BY(mutex_) = false;    // the path must be read again
  bool reporting_ GUARDED_BY(mutex_) = false;  // a report is queued or running
  std::optional<std::vector<platform::NWInterface>> lastReported_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
