/*
 * Checks how long and for which connection a remembered verdict is given back. The cache keys on
 * the flow's tuple plus the sequence number of the attempt, and bounds entries by lifetime and by
 * count. Times are passed in by the caller, so the tests step through seconds without sleeping.
 */
#include "interception/VerdictCache.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>

namespace {

using linuxhost::FlowTuple;
using linuxhost::NewFlowVerdict;
using linuxhost::VerdictCache;
using std::chrono::seconds;

// Tuples differ only in their local port, so one number tells them apart.
FlowTuple tupleFrom(std::uint16_t localPort) {
  FlowTuple tuple;
  tuple.protocol = IPPROTO_TCP;
  tuple.local.family = tuple.remote.family = AF_INET;
  tuple.local.bytes = {10, 78, 0, 1};
  tuple.remote.bytes = {10, 78, 0, 2};
  tuple.local.port = localPort;
  tuple.remote.port = 443;
  return tuple;
}

const VerdictCache::Clock::time_point kStart{seconds(1000)};
// A SYN's sequence number.
constexpr std::uint32_t kAttempt = 0x5eed0001;

TEST(VerdictCache, AnswersATupleUntilItsLifetimeEnds) {
  VerdictCache cache(seconds(10), 100);
  cache.remember(tupleFrom(1), kAttempt, NewFlowVerdict::reject, kStart);
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt, kStart + seconds(9)), NewFlowVerdict::reject);
  EXPECT_EQ(cache.recall(tupleFrom(2), kAttempt, kStart + seconds(9)), std::nullopt);
  // The lifetime's end is exclusive: at 9 seconds the verdict stands, at exactly 10 it is gone.
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt, kStart + seconds(10)), std::nullopt);
}

TEST(VerdictCache, ARememberedAgainTupleKeepsItsNewerVerdictAndLifetime) {
  VerdictCache cache(seconds(10), 100);
  cache.remember(tupleFrom(1), kAttempt, NewFlowVerdict::reject, kStart);
  // Moves the expiry from second 10 to second 15, so the recall at second 12 must still find it.
  cache.remember(tupleFrom(1), kAttempt, NewFlowVerdict::pass, kStart + seconds(5));
  // The first entry's expiry passing must not take the newer one with it.
  cache.remember(tupleFrom(2), kAttempt, NewFlowVerdict::pass, kStart + seconds(11));
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt, kStart + seconds(12)), NewFlowVerdict::pass);
}

TEST(VerdictCache, BeyondItsCapacityForgetsTheOldestFirst) {
  VerdictCache cache(seconds(10), 2);
  cache.remember(tupleFrom(1), kAttempt, NewFlowVerdict::reject, kStart);
  cache.remember(tupleFrom(2), kAttempt, NewFlowVerdict::watch, kStart);
  // A third entry in a cache of two pushes out tuple 1. All three carry the same time, so the
  // order of insertion decides.
  cache.remember(tupleFrom(3), kAttempt, NewFlowVerdict::takeOver, kStart);
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt, kStart), std::nullopt);
  EXPECT_EQ(cache.recall(tupleFrom(2), kAttempt, kStart), NewFlowVerdict::watch);
  EXPECT_EQ(cache.recall(tupleFrom(3), kAttempt, kStart), NewFlowVerdict::takeOver);
}

TEST(VerdictCache, ANewConnectionOnAReusedTupleIsNotAnsweredWithTheOldVerdict) {
  // A port reused for the same destination within the lifetime is another connection: taken over
  // before, its redirected connection would find no flow waiting for it.
  VerdictCache cache(seconds(10), 100);
  cache.remember(tupleFrom(1), kAttempt, NewFlowVerdict::takeOver, kStart);
  // A different sequence number finds nothing but leaves the entry in place, as the next recall
  // shows.
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt + 1, kStart + seconds(1)), std::nullopt);
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt, kStart + seconds(1)), NewFlowVerdict::takeOver);
  // The newer attempt replaces the older one under the same tuple, so the old number no longer
  // gets an answer.
  cache.remember(tupleFrom(1), kAttempt + 1, NewFlowVerdict::pass, kStart + seconds(1));
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt, kStart + seconds(2)), std::nullopt);
  EXPECT_EQ(cache.recall(tupleFrom(1), kAttempt + 1, kStart + seconds(2)), NewFlowVerdict::pass);
}

}  // namespace
