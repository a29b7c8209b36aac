#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "forkgate_linux/EventLoop.h"

namespace linuxhost {

// How long a caller waits for the loop to take down what lives on it; only a bus that hangs
// takes this long.
inline constexpr auto kLoopTaskWait = std::chrono::seconds(5);

// Runs the task on the loop's thread and waits, bounded, until it has run. A loop that is stopped
// drops the task, which ends the wait at once. Called on the loop's own thread, it does not wait:
// the task runs once the caller has returned to the loop.
inline void runOnLoopAndWait(EventLoop& loop, std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  loop.post([task = std::move(task), done] {
    task();
    done->set_value();
  });
  done.reset();
  if (!loop.isLoopThread()) finished.wait_for(kLoopTaskWait);
}

}  // namespace linuxhost
