#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace linuxhost {

// The packets read from the queue and not judged yet, by the user whose socket sent them, handed
// to the judging threads in batches so that no user's backlog holds up another's:
//   - a batch holds one user's packets only, so that a slow judgement of one user's flow never
//     holds up another user's packet behind it; users take turns from one batch to the next, in
//     the order they came to have something waiting;
//   - one user's packets are in at most `judges - 1` batches at once (one, with a single judge),
//     so a thread is always left for the others however slow one user's flows are to judge;
//   - a user holds at most `perUserBound` packets waiting; what comes beyond is refused, and the
//     caller drops it (a SYN is retried, a datagram lost), since what is neither judged nor kept
//     must never pass;
//   - the packets of one flow (by key) are never in two batches at once, and a batch holds them in
//     the order they came: a watched flow's batches and a retransmitted SYN keep the flow's order.
// Users are the socket owner's UID; a packet without one is its own user `kNoUser`.
template <class Item>
class FairBacklog {
 public:
  using User = std::uint64_t;
  static constexpr User kNoUser = User{1} << 32;

  struct Taken {
    User user;
    std::size_t flowKey;
    Item item;
  };
  using Batch = std::vector<Taken>;

  FairBacklog(std::size_t perUserBound, std::size_t judges, std::size_t batchSize = 16)
      : perUserBound_(perUserBound),
        perUserBatches_(judges > 1 ? judges - 1 : 1),
        batchSize_(std::max<std::size_t>(batchSize, 1)) {}

  // False, with the item left to the caller, when the user's backlog is full or the backlog
  // closed. Wakes no one: wake() does, once for everything added at a time.
  [[nodiscard]] bool add(User user, std::size_t flowKey, Item& item) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (closed_) return false;
    Waiting& waiting = users_[user];
    if (waiting.entries.size() >= perUserBound_) return false;
    waiting.entries.push_back(Entry{flowKey, std::move(item)});
    if (waiting.entries.size() == 1) turns_.push_back(user);
    return true;
  }

  // One waiting taker goes looking for what was added.
  void wake() EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      if (sleepers_ == 0 || turns_.empty()) return;
    }
    ready_.notifyOne();
  }

  // The next batch to judge (at least one packet), waiting for one; empty once closed.
  [[nodiscard]] Batch take() EXCLUDES(mutex_) {
    Batch batch;
    bool more = false;
    {
      platform::MutexLock lock(mutex_);
      for (;;) {
        if (closed_) return {};
        fillLocked(batch);
        if (!batch.empty()) break;
        ++sleepers_;
        ready_.wait(mutex_);
        --sleepers_;
      }
      ++batchesOut_;
      more = sleepers_ > 0 && !turns_.empty();
    }
    // Each taker wakes at most one other, and only while something waits: a batch costs one
    // wake-up, not one for every judging thread.
    if (more) ready_.notifyOne();
    return batch;
  }

  // The judgement of a batch is over: its users' and its flows' next packets may go.
  void done(const Batch& batch) EXCLUDES(mutex_) {
    bool waiting = false;
    {
      platform::MutexLock lock(mutex_);
      --batchesOut_;
      std::vector<User> users;
      for (const Taken& taken : batch) {
        const auto busy = busyFlows_.find(taken.flowKey);
        if (busy != busyFlows_.end() && --busy->second == 0) busyFlows_.erase(busy);
        if (std::find(users.begin(), users.end(), taken.user) == users.end()) {
          users.push_back(taken.user);
        }
      }
      for (const User user : users) {
        const auto found = users_.find(user);
        if (found == users_.end()) continue;
        --found->second.batches;
        if (found->second.batches == 0 && found->second.entries.empty()) users_.erase(found);
      }
      waiting = sleepers_ > 0 && !turns_.empty();
    }
    if (waiting) ready_.notifyOne();
  }

  // Nothing waits and no batch is being judged.
  [[nodiscard]] bool idle() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return turns_.empty() && batchesOut_ == 0;
  }

  // Refuses what comes next, wakes every waiting taker and hands back what was waiting.
  [[nodiscard]] std::vector<Item> close() EXCLUDES(mutex_) {
    std::vector<Item> left;
    {
      platform::MutexLock lock(mutex_);
      closed_ = true;
      for (auto& [user, waiting] : users_) {
        for (Entry& entry : waiting.entries) left.push_back(std::move(entry.item));
        waiting.entries.clear();
      }
      turns_.clear();
    }
    ready_.notifyAll();
    return left;
  }

  [[nodiscard]] std::size_t waiting(User user) const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    const auto found = users_.find(user);
    return found == users_.end() ? 0 : found->second.entries.size();
  }

 private:
  struct Entry {
    std::size_t flowKey;
    Item item;
  };
  struct Waiting {
    std::deque<Entry> entries;
    std::size_t batches = 0;  // batches being judged that hold packets of this user
  };

  // The first user in turn who may go now (in fewer batches than the bound, with a first packet
  // whose flow is in no batch) gives up to a batch of packets, in the order they came, up to the
  // first whose flow is in another batch. Users passed over keep their place in front; the user
  // served goes to the back while it has more waiting.
  void fillLocked(Batch& batch) REQUIRES(mutex_) {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      const User user = *turn;
      Waiting& waiting = users_[user];
      if (waiting.batches >= perUserBatches_ ||
          busyFlows_.contains(waiting.entries.front().flowKey)) {
        continue;
      }
      turns_.erase(turn);
      ++waiting.batches;
      std::vector<std::size_t> flowsInBatch;
      while (batch.size() < batchSize_ && !waiting.entries.empty()) {
        const std::size_t flowKey = waiting.entries.front().flowKey;
        const bool flowElsewhere =
            busyFlows_.contains(flowKey) &&
            std::find(flowsInBatch.begin(), flowsInBatch.end(), flowKey) == flowsInBatch.end();
        if (flowElsewhere) break;
        Entry entry = std::move(waiting.entries.front());
        waiting.entries.pop_front();
        flowsInBatch.push_back(flowKey);
        ++busyFlows_[flowKey];
        batch.push_back(Taken{user, flowKey, std::move(entry.item)});
      }
      if (!waiting.entries.empty()) turns_.push_back(user);
      return;
    }
  }

  const std::size_t perUserBound_;
  const std::size_t perUserBatches_;
  const std::size_t batchSize_;
  mutable platform::Mutex mutex_;
  platform::ConditionVariable ready_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::size_t sleepers_ GUARDED_BY(mutex_) = 0;    // takers waiting for a packet
  std::size_t batchesOut_ GUARDED_BY(mutex_) = 0;  // batches being judged
  std::unordered_map<User, Waiting> users_ GUARDED_BY(mutex_);
  // The users with something waiting, each once, in turn order.
  std::deque<User> turns_ GUARDED_BY(mutex_);
  // The flows with packets in a batch being judged, and how many.
  std::unordered_map<std::size_t, std::size_t> busyFlows_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
