#pragma once

#include <cstddef>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace forkgate_test {

// Runs each task on a thread of its own. The threads begin their tasks together, once every one
// of them exists, so the tasks overlap from their first step; returns when all have finished.
inline void runTogether(const std::vector<std::function<void()>>& tasks) {
  std::latch everyThreadUp(static_cast<std::ptrdiff_t>(tasks.size()));
  std::vector<std::jthread> threads;
  threads.reserve(tasks.size());
  for (const std::function<void()>& task : tasks) {
    threads.emplace_back([&everyThreadUp, &task] {
      everyThreadUp.arrive_and_wait();
      task();
    });
  }
}

}  // namespace forkgate_test
