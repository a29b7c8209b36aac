/*
 * Drives a backlog from one thread through add, take, done and close, and checks which items each
 * batch holds and in what order. A batch counts as being judged from take until it is passed to
 * done, so taking several without done stands in for several judges at work. The constructor takes
 * how many items a user may have waiting, the number of judges and, where given, the largest
 * batch.
 */
#include "interception/FairBacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Backlog = linuxhost::FairBacklog<std::string>;

// The item is a named parameter, so tests can pass literals while the backlog's add receives an
// lvalue.
bool add(Backlog& backlog, Backlog::User user, std::size_t flow, std::string item) {
  return backlog.add(user, flow, item);
}

std::vector<std::string> itemsOf(const Backlog::Batch& batch) {
  std::vector<std::string> items;
  for (const Backlog::Taken& taken : batch) items.push_back(taken.item);
  return items;
}

// A batch holds one user's packets, so that a judgement that hangs on one user's flow holds up
// no other user's packet behind it; users take turns from one batch to the next.
TEST(FairBacklogTest, EachBatchIsOneUsersAndUsersTakeTurnsFromOneBatchToTheNext) {
  // With at most four items a batch, user 1's five split into four and one, and a4 comes after the
  // turns of users 2 and 3. Each item has its own flow, so no flow holds another item back.
  Backlog backlog(100, 4, 4);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(add(backlog, 1, 10 + i, "a" + std::to_string(i)));
  ASSERT_TRUE(add(backlog, 2, 20, "b0"));
  ASSERT_TRUE(add(backlog, 2, 21, "b1"));
  ASSERT_TRUE(add(backlog, 3, 30, "c0"));
  std::vector<Backlog::Batch> batches;
  for (int i = 0; i < 4; ++i) batches.push_back(backlog.take());
  EXPECT_EQ(itemsOf(batches[0]), (std::vector<std::string>{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(itemsOf(batches[1]), (std::vector<std::string>{"b0", "b1"}));
  EXPECT_EQ(itemsOf(batches[2]), (std::vector<std::string>{"c0"}));
  EXPECT_EQ(itemsOf(batches[3]), (std::vector<std::string>{"a4"}));
  for (const Backlog::Batch& batch : batches) backlog.done(batch);
  EXPECT_TRUE(backlog.idle());
}

TEST(FairBacklogTest, AUserWhoseBacklogIsFullIsRefusedAndOthersAreNot) {
  Backlog backlog(2, 2);
  EXPECT_TRUE(add(backlog, 1, 1, "a0"));
  EXPECT_TRUE(add(backlog, 1, 2, "a1"));
  // Two items already wait for user 1, which is the limit; user 2 is counted separately.
  EXPECT_FALSE(add(backlog, 1, 3, "a2"));
  EXPECT_TRUE(add(backlog, 2, 4, "b0"));
  EXPECT_EQ(backlog.waiting(1), 2u);
  EXPECT_EQ(backlog.waiting(2), 1u);
}

TEST(FairBacklogTest, AUserInAsManyBatchesAsThereAreJudgesButOneWaitsForTheOthers) {
  // Two judges leave each user one batch at a time.
  Backlog backlog(100, 2, 1);
  ASSERT_TRUE(add(backlog, 1, 1, "a0"));
  ASSERT_TRUE(add(backlog, 1, 2, "a1"));
  ASSERT_TRUE(add(backlog, 2, 3, "b0"));
  const Backlog::Batch first = backlog.take();
  EXPECT_EQ(itemsOf(first), std::vector<std::string>{"a0"});
  // The second judge serves the other user although the first user came first.
  const Backlog::Batch second = backlog.take();
  EXPECT_EQ(itemsOf(second), std::vector<std::string>{"b0"});
  backlog.done(first);
  EXPECT_EQ(itemsOf(backlog.take()), std::vector<std::string>{"a1"});
}

TEST(FairBacklogTest, AFlowsPacketsAreNeverInTwoBatchesAndKeepTheirOrder) {
  // Four judges would let user 1 into a further batch, so only the shared flow 7 holds the second
  // packet back.
  Backlog backlog(100, 4, 1);
  ASSERT_TRUE(add(backlog, 1, 7, "flow first"));
  ASSERT_TRUE(add(backlog, 1, 7, "flow second"));
  ASSERT_TRUE(add(backlog, 2, 8, "other"));
  const Backlog::Batch first = backlog.take();
  EXPECT_EQ(itemsOf(first), std::vector<std::string>{"flow first"});
  EXPECT_EQ(itemsOf(backlog.take()), std::vector<std::string>{"other"});
  backlog.done(first);
  EXPECT_EQ(itemsOf(backlog.take()), std::vector<std::string>{"flow second"});
}

TEST(FairBacklogTest, CloseHandsBackWhatWaitsAndEndsTaking) {
  Backlog backlog(100, 2);
  ASSERT_TRUE(add(backlog, 1, 1, "a0"));
  ASSERT_TRUE(add(backlog, 2, 2, "b0"));
  // Items of both users come back, and later takes return an empty batch.
  EXPECT_EQ(backlog.close().size(), 2u);
  EXPECT_TRUE(backlog.take().empty());
  EXPECT_FALSE(add(backlog, 1, 3, "late"));
}

}  // namespace
