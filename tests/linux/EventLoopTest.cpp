/*
 * Drives the event loop through its public calls and checks what its own thread does with posted
 * tasks, timers and descriptor handlers. Callbacks run on that thread and record what happened in
 * journals, counts and gates, while the test thread waits on these with a bound before it reads
 * any result. Where the claim is that nothing more ran, a fixture helper posts a last task and
 * waits for it. The lifetime tests own their loop instead, so that they can stop it and count the
 * process's threads before and after.
 */
#include "forkgate_linux/EventLoop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/LinuxSystem.h"
#include "support/Synchronization.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::Gate;
using forkgate_test::Journal;
using linuxhost::EventLoop;

std::size_t threadCount() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  // A directory that cannot be opened counts as 0 threads, which a running process never has, so
  // the comparisons of the tests fail instead of passing by accident.
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    // Task entries are named by thread id, so skipping names that begin with a dot leaves out just
    // "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count;
}

// The thread count once it is `expected`, or what it is after a bounded wait. A joined thread
// has woken its joiner before the kernel takes its task out of /proc/self/task, so for a moment
// after a join the count may still include it.
std::size_t threadCountOnceAt(std::size_t expected) {
  std::size_t count = threadCount();
  // At most 2000 sleeps of 1 ms, so about two seconds at the least before giving up. The last
  // count is returned even then, and the caller's expectation shows it.
  for (int tries = 0; count != expected && tries < 2000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = threadCount();
  }
  return count;
}

// A connected pair of stream sockets, closed with the object.
struct SocketPair {
  // The sockets are non-blocking so that a test can fill one until write fails. The check is an
  // EXPECT because the ASSERT macros return from their function, which a constructor does not
  // allow.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeSide(int side) {
    ::close(fds[side]);
    // The destructor skips negative descriptors. Without this it would close the same number
    // twice, and by then that number may belong to another open file.
    fds[side] = -1;
  }
  int fds[2] = {-1, -1};
};

class EventLoopTest : public ::testing::Test {
 protected:
  // Every task, timer and handler made ready before this call has run once it returns true.
  bool drain() {
    EventCount done;
    // The count is raised by a task queued behind everything posted earlier, so waiting for it
    // also waits for those.
    loop.post([&] { done.add(); });
    return done.waitFor(1);
  }

  // A fixture member outlives the locals of a test body, so each watch is destroyed while its loop
  // still exists.
  EventLoop loop;
};

TEST_F(EventLoopTest, PostedTasksRunInOrderOnTheLoopThreadOnly) {
  Journal<int> order;
  Journal<bool> onLoop;
  EventCount done;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because it changes while the tasks wait; the journals are
    // shared by reference. Raising the count comes last, so once it reaches 3 both journals are
    // complete.
    loop.post([&, i] {
      order.add(i);
      onLoop.add(loop.isLoopThread());
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(3));
  EXPECT_EQ(order.entries(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(onLoop.entries(), (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(loop.isLoopThread());
}

TEST_F(EventLoopTest, TimersFireByDeadlineNotBeforeTheirDelayAndCancelledOnesNever) {
  Journal<std::string> fired;
  EventCount done;
  const auto start = EventLoop::Clock::now();
  EventLoop::Clock::time_point lateFiredAt;
  // The timers are set in the order 60, 30, 10 and 0 ms, nearly the reverse of their deadlines, so
  // a loop that ran them in the order of their creation would fail the check.
  loop.runAfter(0.06, [&] {
    lateFiredAt = EventLoop::Clock::now();
    fired.add("late");
    done.add();
  });
  const EventLoop::TimerId cancelled = loop.runAfter(0.03, [&] { fired.add("cancelled"); });
  loop.runAfter(0.01, [&] {
    fired.add("early");
    done.add();
  });
  loop.runAfter(0, [&] {
    fired.add("now");
    done.add();
  });
  // The cancelled timer was due at 30 ms and the wait below lasts until the one at 60 ms has run,
  // so a timer that survived this call would show up between "early" and "late".
  loop.cancelTimer(cancelled);
  ASSERT_TRUE(done.waitFor(3));
  EXPECT_EQ(fired.entries(), (std::vector<std::string>{"now", "early", "late"}));
  // The start was taken before the timer was set, so the full 60 ms must have passed and the bound
  // needs no tolerance.
  EXPECT_GE(lateFiredAt - start, std::chrono::milliseconds(60));
}

TEST_F(EventLoopTest, ReadableHandlerRunsOnceWhenDataArrivesAndAgainOnlyWhenRearmed) {
  SocketPair pair;
  const std::unique_ptr<EventLoop::Watch> watch = loop.watch(pair.fds[0]);
  EventCount readable;
  Journal<bool> onLoop;
  const auto handler = [&] {
    onLoop.add(loop.isLoopThread());
    readable.add();
  };
  watch->whenReadable(handler);
  // The handler is armed with nothing to read; draining here shows that arming alone does not call
  // it.
  ASSERT_TRUE(drain());
  EXPECT_EQ(readable.count(), 0);

  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  ASSERT_TRUE(readable.waitFor(1));
  // Still readable (nothing was read), yet not armed again: no second call.
  ASSERT_TRUE(drain());
  EXPECT_EQ(readable.count(), 1);

  // The byte is still unread, so arming again must fire without any new data arriving.
  watch->whenReadable(handler);
  ASSERT_TRUE(readable.waitFor(2));
  EXPECT_EQ(onLoop.entries(), (std::vector<bool>{true, true}));
}

TEST_F(EventLoopTest, BothDirectionsArmedAtOnceFireIndependently) {
  SocketPair pair;
  const std::unique_ptr<EventLoop::Watch> watch = loop.watch(pair.fds[0]);
  EventCount writable;
  EventCount readable;
  watch->whenReadable([&] { readable.add(); });
  watch->whenWritable([&] { writable.add(); });
  // A fresh socket has room to send, so the writable handler fires at once while the readable one
  // stays armed.
  ASSERT_TRUE(writable.waitFor(1));
  ASSERT_TRUE(drain());
  EXPECT_EQ(readable.count(), 0);  // the writable delivery kept the readable interest
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  ASSERT_TRUE(readable.waitFor(1));
  EXPECT_EQ(writable.count(), 1);
}

TEST_F(EventLoopTest, HangUpWakesBothDirections) {
  SocketPair pair;
  const std::unique_ptr<EventLoop::Watch> watch = loop.watch(pair.fds[0]);
  // Fill the socket so that only the hang-up can report it writable.
  const std::vector<char> chunk(65536, 'x');
  // Each write takes what fits, and the loop ends when the full non-blocking socket makes write
  // return -1. On a blocking socket it would hang here.
  while (::write(pair.fds[0], chunk.data(), chunk.size()) > 0) {
  }
  EventCount woken;
  watch->whenReadable([&] { woken.add(); });
  watch->whenWritable([&] { woken.add(); });
  ASSERT_TRUE(drain());
  EXPECT_EQ(woken.count(), 0);
  pair.closeSide(1);
  // Two separate calls are needed to reach 2: one for each direction.
  EXPECT_TRUE(woken.waitFor(2));
}

TEST_F(EventLoopTest, DestroyingAWatchWaitsForItsRunningHandlerAndDropsTheOtherOne) {
  SocketPair pair;
  std::unique_ptr<EventLoop::Watch> watch = loop.watch(pair.fds[0]);
  Gate handlerEntered;
  Gate releaseHandler;
  Journal<std::string> events;
  // This handler holds the loop thread at the second gate, so the readable handler armed below
  // cannot run in the meantime.
  watch->whenWritable([&] {
    handlerEntered.open();
    ASSERT_TRUE(releaseHandler.wait());
    events.add("handler done");
  });
  watch->whenReadable([&] { events.add("readable ran"); });
  ASSERT_TRUE(handlerEntered.wait());

  Gate destroying;
  // The reset needs a thread of its own: it blocks until the handler returns, and the handler
  // returns once this test thread opens the gate.
  std::thread destroyer([&] {
    destroying.open();
    watch.reset();
    events.add("watch destroyed");
  });
  ASSERT_TRUE(destroying.wait());
  // Time for a destructor that does not wait to finish first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  releaseHandler.open();
  destroyer.join();
  // Makes the descriptor readable after its watch is gone; a readable handler that had been kept
  // would now add a third event.
  ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
  ASSERT_TRUE(drain());
  EXPECT_EQ(events.entries(), (std::vector<std::string>{"handler done", "watch destroyed"}));
}

TEST(EventLoopLifetimeTest, StopJoinsTheThreadAndReleasesWhatWasPendingOrCameLater) {
  const std::size_t before = threadCount();
  auto loop = std::make_unique<EventLoop>();
  EXPECT_EQ(threadCount(), before + 1);

  const auto pendingCapture = std::make_shared<int>(0);
  const auto laterCapture = std::make_shared<int>(0);
  int ran = 0;
  loop->runAfter(3600, [&ran, pendingCapture] { ++ran; });
  SocketPair pair;
  std::unique_ptr<EventLoop::Watch> watch = loop->watch(pair.fds[0]);
  watch->whenReadable([&ran, pendingCapture] { ++ran; });
  // Three owners: the local pointer, the timer's closure and the readable handler's closure.
  EXPECT_EQ(pendingCapture.use_count(), 3);

  loop->stop();
  EXPECT_EQ(threadCountOnceAt(before), before);
  // Back to the local pointer alone, so stopping destroyed both closures without running them.
  EXPECT_EQ(pendingCapture.use_count(), 1);
  loop->post([&ran, laterCapture] { ++ran; });
  // A stopped loop answers with timer id 0 and drops the closure, as the use count of 1 below
  // confirms.
  EXPECT_EQ(loop->runAfter(0, [&ran, laterCapture] { ++ran; }), 0u);
  watch->whenWritable([&ran, laterCapture] { ++ran; });
  EXPECT_EQ(laterCapture.use_count(), 1);
  // The watch outlives the loop's thread here, and the loop is stopped a second time; both calls
  // must return with no thread left to answer them.
  watch.reset();
  loop->stop();
  loop.reset();
  EXPECT_EQ(ran, 0);
}

TEST(EventLoopLifetimeTest, TheSystemsLoopRunsWithItAndStopsWithItLeavingNoThread) {
  const std::size_t before = threadCount();
  auto system = std::make_unique<linuxhost::LinuxSystem>();
  // Shared ownership keeps the loop object valid after the system is destroyed, although its
  // thread has ended by then.
  const std::shared_ptr<EventLoop> loop = system->eventLoop();
  EventCount ran;
  loop->post([&] { ran.add(); });
  ASSERT_TRUE(ran.waitFor(1));

  system.reset();
  EXPECT_EQ(threadCountOnceAt(before), before);
  loop->post([&] { ran.add(); });  // kept alive by its holder, the stopped loop drops it
  EXPECT_EQ(ran.count(), 1);
}

}  // namespace
