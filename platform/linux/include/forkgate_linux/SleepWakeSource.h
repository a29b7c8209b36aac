#pragma once

#include <functional>

namespace linuxhost {

// Where the extension host hears that the machine goes to sleep and wakes up.
class SleepWakeSource {
 public:
  struct Handlers {
    // The machine is about to sleep. `ready`, called once from any thread, says that what had
    // to run before the sleep has run, and lets the machine go.
    std::function<void(std::function<void()> ready)> sleeping;
    std::function<void()> woke;
  };

  virtual ~SleepWakeSource() = default;
  // The handlers run on a thread of the source's own, one at a time, in the order of the events;
  // they must not block. Once only.
  virtual void start(Handlers handlers) = 0;
  // No handler runs or is running once this returns. Idempotent; not from a handler.
  virtual void stop() = 0;
};

}  // namespace linuxhost
