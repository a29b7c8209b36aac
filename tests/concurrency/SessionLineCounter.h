#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "platform/Log.h"
#include "support/Synchronization.h"

namespace forkgate_test {

// Session numbers above this are counted as out of range.
inline constexpr std::size_t kMaximumSid = 1 << 16;

inline constexpr std::string_view kCreatedFormat =
    "Session created: sid=%ld flowHash=%ld bundleId=%{public}s totalSessions=%ld";
inline constexpr std::string_view kEndedFormat =
    "Session ended: sid=%ld flowHash=%ld bundleId=%{public}s remainingSessions=%ld";

// Counts, per session number, the sessions created and ended, with relaxed atomics rather than a
// lock, which would order the threads and hide races from ThreadSanitizer.
class SessionLineCounter : public platform::LogSink {
 public:
  bool isEnabled(platform::LogLevel) const override { return true; }
  void write(const platform::LogRecord& record) override {
    const bool created = record.format == kCreatedFormat;
    if (!created && record.format != kEndedFormat) return;
    const auto sid = static_cast<std::size_t>(std::get<std::int64_t>(record.arguments[0]));
    if (sid >= kMaximumSid) {
      outOfRange_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    (created ? created_ : ended_)[sid].fetch_add(1, std::memory_order_relaxed);
    if (!created) endedTotal_.add();
  }

  int created(std::int64_t sid) const { return created_[sid].load(std::memory_order_relaxed); }
  int ended(std::int64_t sid) const { return ended_[sid].load(std::memory_order_relaxed); }
  int outOfRange() const { return outOfRange_.load(std::memory_order_relaxed); }
  EventCount& endedTotal() { return endedTotal_; }

 private:
  std::unique_ptr<std::atomic<int>[]> created_ = std::make_unique<std::atomic<int>[]>(kMaximumSid);
  std::unique_ptr<std::atomic<int>[]> ended_ = std::make_unique<std::atomic<int>[]>(kMaximumSid);
  std::atomic<int> outOfRange_{0};
  EventCount endedTotal_;
};

}  // namespace forkgate_test
