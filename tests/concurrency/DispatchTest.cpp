/*
 * Runs linuxhost::ThreadDispatcher on real threads and checks the order within serial and main
 * queues, concurrency on the global queues, minimum delays, stopping the main loop, and the
 * release of work that never gets to run. Work items note what they saw in a Journal, an atomic or
 * a plain local and then add to an EventCount; the test thread waits for that count before it
 * reads the results. Items capture the test's locals by reference, so a test has to wait for its
 * items, or have the dispatcher drop them, before those locals go. The parameterized tests repeat
 * the basic guarantees for each class in kAllClasses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/ThreadDispatcher.h"
#include "support/Synchronization.h"

namespace platform {

// Names a class in the test names and in a failing case.
static const char* qosName(DispatchQoS qos) {
  // There is no default label, so a compiler that checks switches over enums can point out an
  // enumerator added later. The return after the switch serves values outside the enumeration.
  // Keep the names to letters and digits: they become GoogleTest parameter names, which may not
  // contain spaces or punctuation.
  switch (qos) {
    case DispatchQoS::userInteractive:
      return "userInteractive";
    case DispatchQoS::userInitiated:
      return "userInitiated";
    case DispatchQoS::defaultQoS:
      return "defaultQoS";
    case DispatchQoS::utility:
      return "utility";
    case DispatchQoS::background:
      return "background";
  }
  return "unknown";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DispatchQoS.
static void PrintTo(DispatchQoS qos, std::ostream* out) { *out << qosName(qos); }

}  // namespace platform

namespace {

using platform::DispatchQoS;
using Clock = std::chrono::steady_clock;

using forkgate_test::EventCount;
using forkgate_test::Gate;
using forkgate_test::Journal;

// ManyThreadsSubmittingAtOnceLoseNothingAndKeepEachSerialOrder indexes this array with i % 5, so a
// change in its length must be carried over there.
const DispatchQoS kAllClasses[] = {DispatchQoS::userInteractive, DispatchQoS::userInitiated,
                                   DispatchQoS::defaultQoS, DispatchQoS::utility,
                                   DispatchQoS::background};

// Opens a gate and counts when it goes away: held by a work item, it shows that the dispatcher
// released the item without running it.
struct ReleaseProbe {
  // Items hold a probe through a shared_ptr, so copies of a closure share one probe and the count
  // rises once, when the last copy goes. The gate may be null, and then the probe only counts.
  ReleaseProbe(EventCount& released, Gate* gate = nullptr) : released(released), gate(gate) {}
  ~ReleaseProbe() {
    if (gate) gate->open();
    released.add();
  }
  EventCount& released;
  Gate* gate;
};

// Serves the main queue on a thread of its own for the lifetime of the object.
class MainLoopThread {
 public:
  explicit MainLoopThread(linuxhost::ThreadDispatcher& dispatcher)
      : dispatcher_(dispatcher), thread_([this] {
          {
            // The id is stored before the loop starts, so once any item has run on the loop, id()
            // returns the real thread id and not the empty default.
            std::lock_guard lock(mutex_);
            id_ = std::this_thread::get_id();
          }
          dispatcher_.runMainLoop();
        }) {}
  // The stop comes before the join, which would otherwise wait for a loop that keeps serving.
  // Declare the object after its dispatcher, so that it is destroyed while the dispatcher still
  // exists.
  ~MainLoopThread() {
    dispatcher_.stopMainLoop();
    thread_.join();
  }
  std::thread::id id() {
    std::lock_guard lock(mutex_);
    return id_;
  }
  // Blocks until the loop has returned; the destructor then has nothing left to stop.
  void join() { thread_.join(); }

 private:
  linuxhost::ThreadDispatcher& dispatcher_;
  std::mutex mutex_;
  std::thread::id id_;
  // Declared last because the thread starts during construction and uses the mutex and the id at
  // once; members are initialized in declaration order.
  std::thread thread_;
};

// The journal expected of items numbered in submission order: upTo(3) is {0, 1, 2}.
std::vector<int> upTo(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(i);
  return values;
}

class DispatchQoSTest : public ::testing::TestWithParam<DispatchQoS> {};

TEST_P(DispatchQoSTest, SerialQueueRunsItemsOneAtATimeInSubmissionOrder) {
  linuxhost::ThreadDispatcher dispatcher(4);
  const std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("serial", GetParam());
  constexpr int kItems = 300;
  Journal<int> order;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  EventCount done;
  for (int i = 0; i < kItems; ++i) {
    queue->async([&, i] {
      const int now = ++running;
      int most = mostAtOnce.load();
      // Raises the maximum without a lock. A failed exchange reloads `most`: with now = 2 and most
      // = 1 it stores 2, but if another item has stored 3 meanwhile, most becomes 3 and the loop
      // ends.
      while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
      }
      order.add(i);
      --running;
      // Counted last, so that when the wait below succeeds, every journal entry and counter update
      // has been made.
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(kItems));
  EXPECT_EQ(order.entries(), upTo(kItems));
  EXPECT_EQ(mostAtOnce.load(), 1);
}

TEST_P(DispatchQoSTest, GlobalQueueRunsItemsConcurrently) {
  constexpr int kThreads = 4;
  linuxhost::ThreadDispatcher dispatcher(kThreads);
  // Every item waits for all the others to have started: only concurrent items all get there.
  EventCount arrived;
  std::atomic<int> sawEveryone{0};
  EventCount done;
  for (int i = 0; i < kThreads; ++i) {
    dispatcher.globalQueue(GetParam()).async([&] {
      arrived.add();
      if (arrived.waitFor(kThreads)) ++sawEveryone;
      done.add();
    });
  }
  ASSERT_TRUE(done.waitFor(kThreads));
  EXPECT_EQ(sawEveryone.load(), kThreads);
}

TEST_P(DispatchQoSTest, DelayedGlobalWorkRunsNoEarlierThanItsDelay) {
  linuxhost::ThreadDispatcher dispatcher(2);
  constexpr double kDelaySeconds = 0.05;
  EventCount done;
  Clock::time_point ranAt;
  // Taken before the submission, so the measured span includes the whole delay and cannot come out
  // short. The plain `ranAt` needs no atomic, as it is written before done.add() and read only
  // after the wait.
  const Clock::time_point submittedAt = Clock::now();
  dispatcher.globalQueue(GetParam()).asyncAfter(kDelaySeconds, [&] {
    ranAt = Clock::now();
    done.add();
  });
  ASSERT_TRUE(done.waitFor(1));
  EXPECT_GE(std::chrono::duration<double>(ranAt - submittedAt).count(), kDelaySeconds);
}

INSTANTIATE_TEST_SUITE_P(EveryClass, DispatchQoSTest, ::testing::ValuesIn(kAllClasses),
                         [](const ::testing::TestParamInfo<DispatchQoS>& info) {
                           return std::string(platform::qosName(info.param));
                         });

TEST(DispatchTest, BusyClassDoesNotHoldBackAnother) {
  constexpr int kThreads = 2;
  linuxhost::ThreadDispatcher dispatcher(kThreads);
  Gate release;
  EventCount blocked;
  EventCount finished;
  // Occupies as many background items as the thread count given to the dispatcher, so the
  // userInitiated item below can run only if its class has threads of its own.
  for (int i = 0; i < kThreads; ++i) {
    dispatcher.globalQueue(DispatchQoS::background).async([&] {
      blocked.add();
      release.wait();
      finished.add();
    });
  }
  ASSERT_TRUE(blocked.waitFor(kThreads));
  EventCount ran;
  dispatcher.globalQueue(DispatchQoS::userInitiated).async([&] { ran.add(); });
  EXPECT_TRUE(ran.waitFor(1));
  // Still zero, which shows that the other item ran while both background items were blocked, not
  // after them.
  EXPECT_EQ(finished.count(), 0);
  release.open();
  EXPECT_TRUE(finished.waitFor(kThreads));
}

TEST(DispatchTest, MainQueueRunsItemsInOrderOnTheLoopThread) {
  linuxhost::ThreadDispatcher dispatcher(2);
  constexpr int kItems = 200;
  Journal<int> order;
  Journal<std::thread::id> threads;
  EventCount done;
  // Everything is queued before a loop exists, so this also checks that main-queue work waits for
  // the loop rather than running on a worker.
  for (int i = 0; i < kItems; ++i) {
    dispatcher.mainQueue().async([&, i] {
      order.add(i);
      threads.add(std::this_thread::get_id());
      done.add();
    });
  }
  MainLoopThread loop(dispatcher);
  ASSERT_TRUE(done.waitFor(kItems));
  EXPECT_EQ(order.entries(), upTo(kItems));
  EXPECT_EQ(threads.entries(), std::vector<std::thread::id>(kItems, loop.id()));
}

TEST(DispatchTest, StopMainLoopReturnsAfterTheCurrentItemAndKeepsTheRest) {
  linuxhost::ThreadDispatcher dispatcher(2);
  Journal<int> order;
  dispatcher.mainQueue().async([&] {
    order.add(1);
    dispatcher.stopMainLoop();
  });
  dispatcher.mainQueue().async([&] { order.add(2); });
  dispatcher.runMainLoop();  // returns once item 1 has stopped it
  EXPECT_EQ(order.entries(), std::vector<int>{1});

  // Item 2 is still queued ahead of this one, so the second run serves it first and then stops.
  // That it serves anything shows that the earlier stop was used up by the first run.
  dispatcher.mainQueue().async([&] { dispatcher.stopMainLoop(); });
  dispatcher.runMainLoop();
  EXPECT_EQ(order.entries(), (std::vector<int>{1, 2}));
}

TEST(DispatchTest, StopRequestedBeforeTheLoopMakesItReturnAtOnce) {
  linuxhost::ThreadDispatcher dispatcher(2);
  bool ran = false;
  dispatcher.mainQueue().async([&] { ran = true; });
  // Should the stop be lost, this ends the loop anyway, and the test fails on `watchdogFired`.
  std::atomic<bool> watchdogFired{false};
  // When the test passes, the dispatcher is destroyed long before the 30 seconds are over and
  // drops this item without running it.
  dispatcher.globalQueue(DispatchQoS::utility).asyncAfter(30, [&] {
    watchdogFired = true;
    dispatcher.stopMainLoop();
  });
  dispatcher.stopMainLoop();
  dispatcher.runMainLoop();
  EXPECT_FALSE(watchdogFired.load());
  EXPECT_FALSE(ran);
}

TEST(DispatchTest, DelayedWorkRunsNoEarlierThanItsDelayOnSerialAndMainQueues) {
  linuxhost::ThreadDispatcher dispatcher(2);
  const std::shared_ptr<platform::DispatchQueue> serial =
      dispatcher.makeSerialQueue("delays", DispatchQoS::defaultQoS);
  MainLoopThread loop(dispatcher);
  struct Case {
    platform::DispatchQueue* queue;
    double delaySeconds;
  };
  const Case cases[] = {{serial.get(), 0.02},
                        {serial.get(), 0.1},
                        {&dispatcher.mainQueue(), 0.02},
                        {&dispatcher.mainQueue(), 0.1}};
  for (const Case& c : cases) {
    EventCount done;
    Clock::time_point ranAt;
    const Clock::time_point submittedAt = Clock::now();
    c.queue->asyncAfter(c.delaySeconds, [&] {
      ranAt = Clock::now();
      done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_GE(std::chrono::duration<double>(ranAt - submittedAt).count(), c.delaySeconds)
        << "delay " << c.delaySeconds;
  }
}

TEST(DispatchTest, EarlierDeadlineRunsFirstWhateverTheSubmissionOrder) {
  linuxhost::ThreadDispatcher dispatcher(2);
  const std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("deadlines", DispatchQoS::defaultQoS);
  Journal<char> order;
  EventCount done;
  // Submitted latest deadline first, so plain submission order would give c, b, a.
  queue->asyncAfter(0.3, [&] {
    order.add('c');
    done.add();
  });
  queue->asyncAfter(0.1, [&] {
    order.add('b');
    done.add();
  });
  queue->asyncAfter(0.02, [&] {
    order.add('a');
    done.add();
  });
  ASSERT_TRUE(done.waitFor(3));
  EXPECT_EQ(order.entries(), (std::vector<char>{'a', 'b', 'c'}));
}

TEST(DispatchTest, DelayThatIsNotPositiveRunsLikeAsync) {
  linuxhost::ThreadDispatcher dispatcher(2);
  const std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("now", DispatchQoS::defaultQoS);
  // NaN is listed because it compares false with everything: a check such as `delay <= 0` lets it
  // through. Item 'd' is submitted first and must stay ahead of 'a', which it could lose to if it
  // went by way of a timer.
  for (const double delay : {0.0, -1.0, std::nan("")}) {
    Journal<char> order;
    EventCount done;
    queue->asyncAfter(delay, [&] {
      order.add('d');
      done.add();
    });
    queue->async([&] {
      order.add('a');
      done.add();
    });
    ASSERT_TRUE(done.waitFor(2)) << "delay " << delay;
    EXPECT_EQ(order.entries(), (std::vector<char>{'d', 'a'})) << "delay " << delay;
  }
}

TEST(DispatchTest, HugeDelayWaitsWithoutHoldingBackOtherWork) {
  linuxhost::ThreadDispatcher dispatcher(2);
  std::atomic<bool> delayedRan{false};
  // Infinity fits no integer clock duration, so the dispatcher cannot simply convert it to a
  // deadline. The 10 ms item on the same queue shows that the endless one does not block the timed
  // work behind it.
  dispatcher.globalQueue(DispatchQoS::defaultQoS)
      .asyncAfter(std::numeric_limits<double>::infinity(), [&] { delayedRan = true; });
  EventCount done;
  dispatcher.globalQueue(DispatchQoS::defaultQoS).asyncAfter(0.01, [&] { done.add(); });
  EXPECT_TRUE(done.waitFor(1));
  EXPECT_FALSE(delayedRan.load());
}

TEST(DispatchTest, WorkQueuedFromAnItemOfTheSameSerialQueueRunsAfterIt) {
  linuxhost::ThreadDispatcher dispatcher(2);
  const std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("nested", DispatchQoS::utility);
  Journal<char> order;
  EventCount done;
  queue->async([&] {
    // Queued while the outer item is still running and a second thread may be free, so only the
    // serial rule keeps 'i' from being recorded before 'o'.
    queue->async([&] {
      order.add('i');
      done.add();
    });
    order.add('o');
    done.add();
  });
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_EQ(order.entries(), (std::vector<char>{'o', 'i'}));
}

TEST(DispatchTest, ManyThreadsSubmittingAtOnceLoseNothingAndKeepEachSerialOrder) {
  linuxhost::ThreadDispatcher dispatcher(4);
  const std::shared_ptr<platform::DispatchQueue> serial =
      dispatcher.makeSerialQueue("shared", DispatchQoS::userInitiated);
  constexpr int kProducers = 8;
  constexpr int kItemsEach = 500;
  // One journal for each producer: how the producers interleave on the shared queue is left open,
  // but the items of any one of them must keep their order.
  std::vector<Journal<int>> serialOrder(kProducers);
  std::atomic<int> globalRan{0};
  std::atomic<int> delayedRan{0};
  EventCount done;
  Gate start;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.wait();
      for (int i = 0; i < kItemsEach; ++i) {
        serial->async([&, p, i] {
          serialOrder[p].add(i);
          done.add();
        });
        dispatcher.globalQueue(kAllClasses[i % 5]).async([&] {
          ++globalRan;
          done.add();
        });
        // True for i = 0, 50, ..., 450, which is 10 delayed items for each producer. Their delays
        // run from 0 to 6 ms; i = 0 and i = 350 give zero.
        if (i % 50 == 0) {
          dispatcher.globalQueue(DispatchQoS::defaultQoS).asyncAfter(0.001 * (i % 7), [&] {
            ++delayedRan;
            done.add();
          });
        }
      }
    });
  }
  start.open();
  for (std::thread& producer : producers) producer.join();
  constexpr int kDelayedEach = kItemsEach / 50;
  // With 8 producers this is 8 * (2 * 500 + 10) = 8080 items: 4000 serial, 4000 global and 80
  // delayed.
  ASSERT_TRUE(done.waitFor(kProducers * (2 * kItemsEach + kDelayedEach)));
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(serialOrder[p].entries(), upTo(kItemsEach)) << "producer " << p;
  }
  EXPECT_EQ(globalRan.load(), kProducers * kItemsEach);
  EXPECT_EQ(delayedRan.load(), kProducers * kDelayedEach);
}

TEST(DispatchTest, DestructionWaitsForRunningItemsAndDropsEveryOther) {
  EventCount released;
  std::atomic<bool> runningFinished{false};
  std::atomic<int> droppedRan{0};
  // Declared outside the block so that the queue outlives its dispatcher and can be used again
  // below.
  std::shared_ptr<platform::DispatchQueue> serial;
  {
    linuxhost::ThreadDispatcher dispatcher(1);
    serial = dispatcher.makeSerialQueue("pending", DispatchQoS::defaultQoS);
    platform::DispatchQueue& global = dispatcher.globalQueue(DispatchQoS::defaultQoS);
    // The one default-class thread is held by this item until the destruction drops the
    // delayed item below, whose release opens the gate.
    auto gate = std::make_shared<Gate>();
    EventCount started;
    global.async([&, gate] {
      started.add();
      gate->wait();
      runningFinished = true;
    });
    ASSERT_TRUE(started.waitFor(1));
    // After the reset below, the delayed item is the only owner of this probe. Destruction
    // therefore has to drop pending items before it waits for the running one; the other order
    // would hang here. The raw gate pointer stays valid because the blocked item's closure owns
    // the gate.
    auto opener = std::make_shared<ReleaseProbe>(released, gate.get());
    global.asyncAfter(60, [&, opener] { ++droppedRan; });
    opener.reset();
    // None of these three can start: the global and serial items need the one default-class
    // thread, which is blocked, and no loop serves the main queue.
    global.async([&, probe = std::make_shared<ReleaseProbe>(released)] { ++droppedRan; });
    serial->async([&, probe = std::make_shared<ReleaseProbe>(released)] { ++droppedRan; });
    dispatcher.mainQueue().async(
        [&, probe = std::make_shared<ReleaseProbe>(released)] { ++droppedRan; });
  }
  EXPECT_TRUE(runningFinished.load());
  EXPECT_EQ(droppedRan.load(), 0);
  EXPECT_EQ(released.count(), 4);  // the delayed, the global, the serial and the main-queue item
  // The serial queue outlived its dispatcher: what it is given now is dropped at once.
  serial->async([&, probe = std::make_shared<ReleaseProbe>(released)] { ++droppedRan; });
  serial->asyncAfter(0.01, [&, probe = std::make_shared<ReleaseProbe>(released)] { ++droppedRan; });
  // The 4 from before plus these 2, read without waiting because the drop happens inside the call
  // itself.
  EXPECT_EQ(released.count(), 6);
  EXPECT_EQ(droppedRan.load(), 0);
}

TEST(DispatchTest, WorkHandedOverAfterShutdownIsReleasedWithoutRunning) {
  linuxhost::ThreadDispatcher dispatcher(2);
  const std::shared_ptr<platform::DispatchQueue> serial =
      dispatcher.makeSerialQueue("late", DispatchQoS::background);
  dispatcher.shutdown();
  EventCount released;
  std::atomic<int> ran{0};
  // Each call makes an item with a probe of its own, so the count of 5 below means that each of
  // the five submissions was released.
  const auto item = [&] {
    return [&, probe = std::make_shared<ReleaseProbe>(released)] { ++ran; };
  };
  dispatcher.globalQueue(DispatchQoS::userInteractive).async(item());
  dispatcher.globalQueue(DispatchQoS::utility).asyncAfter(0.01, item());
  dispatcher.mainQueue().async(item());
  serial->async(item());
  serial->asyncAfter(0.01, item());
  EXPECT_EQ(released.count(), 5);
  dispatcher.runMainLoop();  // a dispatcher that is shut down serves nothing and returns
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
