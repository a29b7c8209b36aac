#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

namespace linuxhost {

// The packets read from the queue and not judged yet, by the user whose socket sent them, handed
// to the judging threads so that no user's backlog holds up another's:
//   - users take turns, one packet each, in the order they came to have something waiting;
//   - one user is judged on at most `judges - 1` threads at once (one, with a single judge), so a
//     thread is always left for the others however slow one user's flows are to judge;
//   - a user holds at most `perUserBound` packets waiting; what comes beyond is refused, and the
//     caller drops it (a SYN is retried, a datagram lost), since what is neither judged nor kept
//     must never pass;
//   - the packets of one flow (by key) are judged one at a time, in the order they came, since a
//     watched flow's batches and a retransmitted SYN follow the flow's own order.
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

  FairBacklog(std::size_t perUserBound, std::size_t judges)
      : perUserBound_(perUserBound), perUserJudges_(judges > 1 ? judges - 1 : 1) {}

  // False, with the item left to the caller, when the user's backlog is full or the backlog closed.
  [[nodiscard]] bool add(User user, std::size_t flowKey, Item& item) EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      if (closed_) return false;
      Waiting& waiting = users_[user];
      if (waiting.entries.size() >= perUserBound_) return false;
      waiting.entries.push_back(Entry{flowKey, std::move(item)});
      if (waiting.entries.size() == 1) turns_.push_back(user);
    }
    ready_.notifyOne();
    return true;
  }

  // The next packet to judge, waiting for one; nothing once closed.
  [[nodiscard]] std::optional<Taken> take() EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    for (;;) {
      if (closed_) return std::nullopt;
      if (std::optional<Taken> taken = nextLocked()) return taken;
      ready_.wait(mutex_);
    }
  }

  // The judgement of a taken packet is over: its user's and its flow's next may go.
  void done(const Taken& taken) EXCLUDES(mutex_) {
    {
      platform::MutexLock lock(mutex_);
      busyFlows_.erase(taken.flowKey);
      auto found = users_.find(taken.user);
      if (found != users_.end()) {
        --found->second.judging;
        if (found->second.judging == 0 && found->second.entries.empty()) users_.erase(found);
      }
    }
    ready_.notifyAll();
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
    std::size_t judging = 0;
  };

  // The first user in turn whose next packet may be judged now; the users passed over keep their
  // place, the one served goes to the back.
  std::optional<Taken> nextLocked() REQUIRES(mutex_) {
    for (std::size_t i = 0; i < turns_.size(); ++i) {
      const User user = turns_[i];
      Waiting& waiting = users_[user];
      if (waiting.judging >= perUserJudges_ || busyFlows_.contains(waiting.entries.front().flowKey))
        continue;
      turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(i));
      Entry entry = std::move(waiting.entries.front());
      waiting.entries.pop_front();
      ++waiting.judging;
      if (!waiting.entries.empty()) turns_.push_back(user);
      busyFlows_.insert(entry.flowKey);
      return Taken{user, entry.flowKey, std::move(entry.item)};
    }
    return std::nullopt;
  }

  const std::size_t perUserBound_;
  const std::size_t perUserJudges_;
  mutable platform::Mutex mutex_;
  platform::ConditionVariable ready_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::unordered_map<User, Waiting> users_ GUARDED_BY(mutex_);
  // The users with something waiting, each once, in turn order.
  std::deque<User> turns_ GUARDED_BY(mutex_);
  std::unordered_set<std::size_t> busyFlows_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
