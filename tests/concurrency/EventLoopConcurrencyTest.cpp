#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "ThreadsStartingTogether.h"
#include "forkgate_linux/EventLoop.h"
#include "support/Synchronization.h"

namespace {

using linuxhost::EventLoop;

// Threads arm, fire and destroy watches, post tasks and set and cancel timers on one loop at
// once; every watch is destroyed while its readiness may be on its way. Each handler that runs
// touches state its thread destroys right after the watch: once the destructor returns, nothing
// of that watch may run any more.
TEST(EventLoopConcurrencyTest, WatchesTasksAndTimersFromManyThreads) {
  constexpr int kThreads = 4;
  constexpr int kRoundsPerThread = 200;
  EventLoop loop;
  std::atomic<int> postedRan{0};
  std::vector<std::function<void()>> tasks;
  for (int t = 0; t < kThreads; ++t) {
    tasks.push_back([&] {
      for (int round = 0; round < kRoundsPerThread; ++round) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        auto seen = std::make_unique<int>(0);
        std::unique_ptr<EventLoop::Watch> watch = loop.watch(fds[0]);
        watch->whenReadable([&seen = *seen] { ++seen; });
        watch->whenWritable([&seen = *seen] { ++seen; });
        ASSERT_EQ(::write(fds[1], "x", 1), 1);
        const EventLoop::TimerId timer = loop.runAfter(0.001 * (round % 3), [] {});
        if (round % 2 == 0) loop.cancelTimer(timer);
        loop.post([&postedRan] { ++postedRan; });
        watch.reset();
        seen.reset();
        ::close(fds[0]);
        ::close(fds[1]);
      }
    });
  }
  forkgate_test::runTogether(tasks);
  forkgate_test::EventCount drained;
  loop.post([&] { drained.add(); });
  ASSERT_TRUE(drained.waitFor(1));
  EXPECT_EQ(postedRan.load(), kThreads * kRoundsPerThread);
}

}  // namespace
