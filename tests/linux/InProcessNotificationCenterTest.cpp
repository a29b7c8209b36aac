/*
 * Exercises delivery by a notification center: which observers a post reaches, on which thread and
 * in what order, and what removal of an observer guarantees. The tests post from their own thread
 * and let the callbacks record into synchronized helpers. Where a test has to know that nothing
 * more is coming, it calls the fixture's drain, which relies on posts being delivered in order.
 * Gates hold a callback open to fix the interleavings that the removal tests need.
 */
#include "forkgate_linux/InProcessNotificationCenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/Synchronization.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::Gate;
using forkgate_test::Journal;

constexpr const char* kNotificationName = "io.veltrow.Forkgate.rulesChanged";

class InProcessNotificationCenterTest : public ::testing::Test {
 protected:
  // Posts a notification that only the test observes and waits until it is delivered: every
  // delivery of an earlier post has been made by then.
  bool drain() {
    EventCount delivered;
    // The callback refers to a local, so the observer is removed before this returns, also when
    // the wait fails.
    const auto observer = center.addObserver("test.drain", [&] { delivered.add(); });
    center.postNotification("test.drain");
    const bool done = delivered.waitFor(1);
    center.removeObserver(observer);
    return done;
  }

  linuxhost::InProcessNotificationCenter center;
};

TEST_F(InProcessNotificationCenterTest, PostReachesTheObserversOfItsNameOnTheDeliveryThread) {
  Journal<std::string> calls;
  Journal<std::thread::id> threads;
  const auto record = [&](std::string who) {
    return [&, who] {
      calls.add(who);
      threads.add(std::this_thread::get_id());
    };
  };
  center.addObserver(kNotificationName, record("first"));
  center.addObserver(kNotificationName, record("second"));
  center.addObserver("io.veltrow.Forkgate.other", record("other"));
  center.postNotification(kNotificationName);
  ASSERT_TRUE(drain());
  std::vector<std::string> called = calls.entries();
  // Sorted because the order among observers of one name is not part of what is checked.
  std::sort(called.begin(), called.end());
  EXPECT_EQ(called, (std::vector<std::string>{"first", "second"}));
  for (const std::thread::id thread : threads.entries()) {
    EXPECT_NE(thread, std::this_thread::get_id()) << "called inside postNotification";
  }
}

TEST_F(InProcessNotificationCenterTest, EveryPostIsDeliveredInPostOrder) {
  Journal<char> calls;
  center.addObserver("a", [&] { calls.add('a'); });
  center.addObserver("b", [&] { calls.add('b'); });
  // The repeated names show that equal posts in a row are delivered one by one, not merged.
  for (const char* name : {"a", "b", "b", "a", "a"}) center.postNotification(name);
  ASSERT_TRUE(drain());
  EXPECT_EQ(calls.entries(), (std::vector<char>{'a', 'b', 'b', 'a', 'a'}));
}

TEST_F(InProcessNotificationCenterTest, RemovedObserverMissesPostsStillWaitingForDelivery) {
  Gate release;
  EventCount blocking;
  center.addObserver("block", [&] {
    blocking.add();
    release.wait();
  });
  std::atomic<int> removedCalls{0};
  const auto removed = center.addObserver(kNotificationName, [&] { ++removedCalls; });
  center.postNotification("block");
  // Only once the blocking callback has been entered is the next post sure to queue behind it.
  ASSERT_TRUE(blocking.waitFor(1));
  center.postNotification(kNotificationName);  // waits behind the blocked delivery
  center.removeObserver(removed);
  release.open();
  ASSERT_TRUE(drain());
  // A post made after the removal must miss the observer too, so the count stays 0 through both
  // drains.
  center.postNotification(kNotificationName);
  ASSERT_TRUE(drain());
  EXPECT_EQ(removedCalls.load(), 0);
}

TEST_F(InProcessNotificationCenterTest, RemoveObserverReturnsOnlyOnceItsRunningCallbackIsDone) {
  Gate release;
  EventCount entered;
  std::atomic<bool> finished{false};
  const auto observer = center.addObserver(kNotificationName, [&] {
    entered.add();
    release.wait();
    finished = true;
  });
  center.postNotification(kNotificationName);
  ASSERT_TRUE(entered.waitFor(1));
  bool finishedWhenRemoved = false;
  std::thread remover([&] {
    release.open();  // the callback goes on while removeObserver is on its way in
    center.removeObserver(observer);
    finishedWhenRemoved = finished.load();
  });
  // The join also orders the remover's write to the plain bool before the read below.
  remover.join();
  EXPECT_TRUE(finishedWhenRemoved);
}

TEST_F(InProcessNotificationCenterTest, ObserverMayRemoveItselfFromItsOwnCallback) {
  std::atomic<int> calls{0};
  platform::DarwinNotificationCenter::ObserverId self = 0;
  // The id is stored before the first post, so the callback always sees it.
  self = center.addObserver(kNotificationName, [&] {
    ++calls;
    // Removal normally waits for a running callback; here that would be a wait for itself, so the
    // call must return at once.
    center.removeObserver(self);
  });
  center.postNotification(kNotificationName);
  // Both posts may be queued before the first callback runs, yet the second must find the observer
  // gone.
  center.postNotification(kNotificationName);
  ASSERT_TRUE(drain());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(InProcessNotificationCenterTest, RemovingAnUnknownObserverChangesNothing) {
  EventCount calls;
  const auto observer = center.addObserver(kNotificationName, [&] { calls.add(); });
  // Neither call names the registered observer, which must still get the post below.
  center.removeObserver(observer + 1000);
  center.removeObserver(0);
  center.postNotification(kNotificationName);
  EXPECT_TRUE(calls.waitFor(1));
}

}  // namespace
