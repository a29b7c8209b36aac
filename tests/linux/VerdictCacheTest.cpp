#include "interception/VerdictCache.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>

namespace {

using linuxhost::FlowTuple;
using linuxhost::NewFlowVerdict;
using linuxhost::VerdictCache;
using std::chrono::seconds;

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

TEST(VerdictCache, AnswersATupleUntilItsLifetimeEnds) {
  VerdictCache cache(seconds(10), 100);
  cache.remember(tupleFrom(1), NewFlowVerdict::reject, kStart);
  EXPECT_EQ(cache.recall(tupleFrom(1), kStart + seconds(9)), NewFlowVerdict::reject);
  EXPECT_EQ(cache.recall(tupleFrom(2), kStart + seconds(9)), std::nullopt);
  EXPECT_EQ(cache.recall(tupleFrom(1), kStart + seconds(10)), std::nullopt);
}

TEST(VerdictCache, ARememberedAgainTupleKeepsItsNewerVerdictAndLifetime) {
  VerdictCache cache(seconds(10), 100);
  cache.remember(tupleFrom(1), NewFlowVerdict::reject, kStart);
  cache.remember(tupleFrom(1), NewFlowVerdict::pass, kStart + seconds(5));
  // The first entry's expiry passing must not take the newer one with it.
  cache.remember(tupleFrom(2), NewFlowVerdict::pass, kStart + seconds(11));
  EXPECT_EQ(cache.recall(tupleFrom(1), kStart + seconds(12)), NewFlowVerdict::pass);
}

TEST(VerdictCache, BeyondItsCapacityForgetsTheOldestFirst) {
  VerdictCache cache(seconds(10), 2);
  cache.remember(tupleFrom(1), NewFlowVerdict::reject, kStart);
  cache.remember(tupleFrom(2), NewFlowVerdict::watch, kStart);
  cache.remember(tupleFrom(3), NewFlowVerdict::takeOver, kStart);
  EXPECT_EQ(cache.recall(tupleFrom(1), kStart), std::nullopt);
  EXPECT_EQ(cache.recall(tupleFrom(2), kStart), NewFlowVerdict::watch);
  EXPECT_EQ(cache.recall(tupleFrom(3), kStart), NewFlowVerdict::takeOver);
}

}  // namespace
