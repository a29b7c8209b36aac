/*
 * Checks the simulated dispatcher, which runs the work of all queues in one sequence on a virtual
 * clock. Work given to async or asyncAfter waits until the test calls advance, runUntilIdle or
 * runMainLoop. The fixture's notes record a name and the virtual time at which the item ran, so
 * one list shows both order and timing. The last two tests cover the simulated wall clock and the
 * UUID sequence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

using platform::DispatchQoS;
using platform::DispatchQueue;

class SimDispatcherTest : public ::testing::Test {
 protected:
  // Queues work that notes its name and the virtual time it ran at.
  std::function<void()> note(std::string name) {
    return [this, name] { ran.push_back(name + "@" + std::to_string(system.elapsed())); };
  }

  // Declared first so that it is destroyed after the installation that refers to it.
  sim::SimSystem system;
  platform::ScopedSystem installed{system};
  std::vector<std::string> ran;
};

TEST_F(SimDispatcherTest, RunsItemsByDueTimeThenSubmissionAcrossAllQueues) {
  std::shared_ptr<DispatchQueue> serial = DispatchQueue::makeSerial("test.serial");
  DispatchQueue::global(DispatchQoS::utility).asyncAfter(0.1, note("late"));
  DispatchQueue::main().async(note("main"));
  serial->asyncAfter(0.05, note("serial"));
  DispatchQueue::global(DispatchQoS::userInitiated).async(note("global"));
  DispatchQueue::global().asyncAfter(0.05, note("default"));

  system.advance(0.1);

  // Equal due times fall back to the order of the calls above: main was queued before global, and
  // serial before default. The kind and priority of the queue play no part.
  EXPECT_EQ(ran, (std::vector<std::string>{"main@0.000000", "global@0.000000", "serial@0.050000",
                                           "default@0.050000", "late@0.100000"}));
}

TEST_F(SimDispatcherTest, AdvanceRunsWhatFallsDueAndLeavesTheRest) {
  DispatchQueue::global().asyncAfter(0.05, note("first"));
  DispatchQueue::global().asyncAfter(0.1, note("second"));
  DispatchQueue::global().asyncAfter(0.15, note("third"));

  system.advance(0.05);
  EXPECT_EQ(ran, std::vector<std::string>{"first@0.050000"});
  system.advance(0.05);
  EXPECT_EQ(ran, (std::vector<std::string>{"first@0.050000", "second@0.100000"}));
  // Exact equality holds because 0.05 twice is a doubling, which loses nothing in binary. The
  // third item is the one still pending.
  EXPECT_EQ(system.elapsed(), 0.1);
  EXPECT_EQ(system.dispatcher().pendingCount(), 1u);
  EXPECT_DOUBLE_EQ(system.dispatcher().nextDueTime(), 0.15);
}

TEST_F(SimDispatcherTest, ManySmallStepsReachAnItemDueAtTheirSum) {
  DispatchQueue::global().asyncAfter(0.1, note("due"));
  // In floating point, ten additions of 0.01 end slightly below 0.1, so comparing the plain sum
  // with the due time would leave the item waiting.
  for (int step = 0; step < 10; ++step) system.advance(0.01);
  EXPECT_EQ(ran, std::vector<std::string>{"due@0.100000"});
}

TEST_F(SimDispatcherTest, WorkQueuedByAnItemRunsAtItsTimeOrLater) {
  DispatchQueue::global().asyncAfter(1.0, [this] {
    note("outer")();
    DispatchQueue::main().async(note("immediate"));
    // The delay counts from the time of the running item, so 1.0 plus 0.5 gives 1.5, after the
    // item due at 1.2.
    DispatchQueue::main().asyncAfter(0.5, note("delayed"));
  });
  DispatchQueue::global().asyncAfter(1.2, note("between"));

  system.advance(2.0);

  EXPECT_EQ(ran, (std::vector<std::string>{"outer@1.000000", "immediate@1.000000",
                                           "between@1.200000", "delayed@1.500000"}));
  // The clock goes on to the full two seconds although the last item ran at 1.5.
  EXPECT_EQ(system.elapsed(), 2.0);
}

TEST_F(SimDispatcherTest, RunUntilIdleRunsOnlyWhatIsDueNow) {
  DispatchQueue::global().async([this] {
    note("first")();
    // Work queued without delay by a running item is due at the same moment, so the same
    // runUntilIdle call also runs it.
    DispatchQueue::global().async(note("chained"));
  });
  DispatchQueue::global().asyncAfter(0.001, note("later"));

  system.runUntilIdle();

  EXPECT_EQ(ran, (std::vector<std::string>{"first@0.000000", "chained@0.000000"}));
  EXPECT_EQ(system.elapsed(), 0.0);
}

TEST_F(SimDispatcherTest, NegativeAndNaNDelaysRunWithoutDelay) {
  DispatchQueue::global().asyncAfter(-3, note("negative"));
  DispatchQueue::global().asyncAfter(std::nan(""), note("nan"));
  // A negative step must not move time backwards: both items are noted at zero.
  system.advance(-1);
  system.runUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"negative@0.000000", "nan@0.000000"}));
}

TEST_F(SimDispatcherTest, MainLoopRunsEverythingUntilIdle) {
  DispatchQueue::main().asyncAfter(30, note("main"));
  DispatchQueue::global().asyncAfter(1, note("global"));
  // Unlike runUntilIdle, the main loop moves the clock on to the next due item, here to 1 and then
  // 30 seconds, and returns once nothing is pending.
  system.dispatcher().runMainLoop();
  EXPECT_EQ(ran, (std::vector<std::string>{"global@1.000000", "main@30.000000"}));
  EXPECT_EQ(system.dispatcher().pendingCount(), 0u);
}

TEST_F(SimDispatcherTest, MainLoopReturnsWhenStopped) {
  DispatchQueue::main().asyncAfter(1, [this] {
    note("stopper")();
    // Stopping takes effect after the current item, so the item due at 2 stays queued.
    system.dispatcher().stopMainLoop();
  });
  DispatchQueue::main().asyncAfter(2, note("after"));
  system.dispatcher().runMainLoop();
  EXPECT_EQ(ran, std::vector<std::string>{"stopper@1.000000"});
  // The earlier stop does not carry over; the second run picks up the item that was left.
  system.dispatcher().runMainLoop();
  EXPECT_EQ(ran, (std::vector<std::string>{"stopper@1.000000", "after@2.000000"}));
}

TEST_F(SimDispatcherTest, DiscardedWorkNeverRuns) {
  DispatchQueue::global().asyncAfter(1, note("dropped"));
  DispatchQueue::main().async(note("dropped too"));
  // Drops the item that is due now as well as the one due in a second.
  system.dispatcher().discardPending();
  system.advance(2);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(system.dispatcher().pendingCount(), 0u);
}

TEST_F(SimDispatcherTest, ReportsTheQueueOfTheRunningItem) {
  std::shared_ptr<DispatchQueue> serial = DispatchQueue::makeSerial("test.serial");
  std::vector<const DispatchQueue*> seen;
  auto record = [&] { seen.push_back(system.dispatcher().currentQueue()); };
  DispatchQueue::global(DispatchQoS::utility).async(record);
  serial->async(record);
  DispatchQueue::main().async(record);
  system.runUntilIdle();
  // Queues are compared by address, which relies on global() and main() returning the same object
  // on each call.
  EXPECT_EQ(seen, (std::vector<const DispatchQueue*>{&DispatchQueue::global(DispatchQoS::utility),
                                                     serial.get(), &DispatchQueue::main()}));
  // Outside a running item there is no current queue.
  EXPECT_EQ(system.dispatcher().currentQueue(), nullptr);
}

TEST_F(SimDispatcherTest, ASerialQueueDroppedByItsOwnerStillRunsItsWork) {
  // The returned pointer is a temporary that is gone at the end of this statement, so the pending
  // item has to keep what it needs by itself.
  DispatchQueue::makeSerial("test.dropped")->asyncAfter(1, note("orphan"));
  system.advance(1);
  EXPECT_EQ(ran, std::vector<std::string>{"orphan@1.000000"});
}

TEST_F(SimDispatcherTest, WorkKeepsTheFlowContextItWasQueuedIn) {
  std::vector<std::string> contexts;
  auto record = [&] { contexts.push_back(system.dispatcher().currentFlowContext()); };
  {
    // The context covers only this block and has ended before advance runs anything, so the item
    // must have stored it when it was queued.
    sim::ScopedFlowContext context(system.dispatcher(), "f1");
    DispatchQueue::global().asyncAfter(1, [&] {
      record();
      DispatchQueue::global().async(record);
    });
  }
  DispatchQueue::global().async(record);
  system.advance(1);
  // The item queued outside the block is due first and has no context. The delayed one has f1 and
  // passes it on to the item it queues.
  EXPECT_EQ(contexts, (std::vector<std::string>{"", "f1", "f1"}));
}

TEST(SimClock, WallClockStartsAt2026AndFollowsVirtualTime) {
  sim::SimSystem system;
  platform::ScopedSystem installed(system);
  // 1767225600 is the Unix time at which 2026 begins in UTC.
  EXPECT_EQ(platform::currentDate().timeIntervalSince1970(), 1767225600.0);
  system.advance(90.5);
  EXPECT_EQ(platform::currentDate().timeIntervalSince1970(), 1767225690.5);
}

TEST(SimClock, UuidsFollowAFixedSequencePerSystem) {
  for (int round = 0; round < 2; ++round) {
    // A new system each round starts the sequence again, so both rounds see the same two values.
    sim::SimSystem system;
    platform::ScopedSystem installed(system);
    EXPECT_EQ(platform::randomUUID().uuidString(), "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(platform::randomUUID().uuidString(), "00000000-0000-4000-8000-000000000002");
  }
}

}  // namespace
