/*
 * One thread queues 8000 numbered packets in a FairBacklog while four judge threads take them in
 * batches and note each number under its flow. Once the noted total reaches 8000, the main thread
 * closes the backlog, joins the judges and checks each flow's list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "interception/FairBacklog.h"

namespace {

// Packets of several users and flows, added by one thread while four take batches: each packet
// is judged once, and a flow's packets in the order they were added.
TEST(FairBacklogConcurrencyTest, EveryPacketIsJudgedOnceAndEachFlowInOrder) {
  constexpr int kUsers = 5;
  constexpr int kFlowsPerUser = 8;
  constexpr int kPacketsPerFlow = 200;
  using Packet = std::pair<std::size_t, int>;  // flow, its packet's number
  linuxhost::FairBacklog<Packet> backlog(1u << 20, 4, 8);
  constexpr std::size_t kPackets = kUsers * kFlowsPerUser * kPacketsPerFlow;
  std::mutex seenMutex;
  std::condition_variable allSeen;
  std::size_t total = 0;
  std::map<std::size_t, std::vector<int>> seen;
  std::vector<std::thread> judges;
  for (int i = 0; i < 4; ++i) {
    judges.emplace_back([&] {
      for (;;) {
        const auto batch = backlog.take();
        // An empty batch ends the judge; the joins below rely on close() bringing this about.
        if (batch.empty()) return;
        {
          std::lock_guard lock(seenMutex);
          for (const auto& taken : batch) seen[taken.item.first].push_back(taken.item.second);
          total += batch.size();
          if (total == kPackets) allSeen.notify_all();
        }
        // Comes after the batch is noted, so packets of the same flow released by this call cannot
        // be noted ahead of it.
        backlog.done(batch);
      }
    });
  }
  for (int packet = 0; packet < kPacketsPerFlow; ++packet) {
    for (int user = 0; user < kUsers; ++user) {
      for (int flow = 0; flow < kFlowsPerUser; ++flow) {
        // Flow numbers are unique across users: user 2, flow 3 gives 2 * 8 + 3 = 19.
        Packet item{static_cast<std::size_t>(user * kFlowsPerUser + flow), packet};
        ASSERT_TRUE(backlog.add(static_cast<std::uint64_t>(user), item.first, item));
      }
    }
    backlog.wake();
  }
  {
    std::unique_lock lock(seenMutex);
    ASSERT_TRUE(
        allSeen.wait_for(lock, std::chrono::seconds(60), [&] { return total == kPackets; }));
  }
  EXPECT_TRUE(backlog.close().empty());
  for (std::thread& judge : judges) judge.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kUsers * kFlowsPerUser));
  std::vector<int> inOrder(kPacketsPerFlow);
  for (int i = 0; i < kPacketsPerFlow; ++i) inOrder[i] = i;
  // Comparing whole lists catches a lost, repeated or reordered packet alike.
  for (const auto& [flow, packets] : seen) EXPECT_EQ(packets, inOrder) << "flow " << flow;
}

}  // namespace
