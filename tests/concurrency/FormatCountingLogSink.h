#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Log.h"

namespace forkgate_test {

// Drops every record after counting those of the formats it was given. All levels are enabled,
// so the threads build and render their records as they would for a real sink. The counters are
// relaxed atomics, not a lock: a lock that every thread took for every record would order the
// threads against each other and hide from ThreadSanitizer the races a test is looking for.
class FormatCountingLogSink : public platform::LogSink {
 public:
  explicit FormatCountingLogSink(std::initializer_list<std::string_view> formats)
      : counts_(std::make_unique<std::atomic<int>[]>(formats.size())) {
    for (std::string_view format : formats) indexOf_.emplace(format, indexOf_.size());
  }

  bool isEnabled(platform::LogLevel) const override { return true; }
  void write(const platform::LogRecord& record) override {
    const auto found = indexOf_.find(record.format);
    if (found != indexOf_.end()) counts_[found->second].fetch_add(1, std::memory_order_relaxed);
  }

  // The records of `format` so far; -1 for a format the sink was not given, which no real count
  // equals.
  int count(std::string_view format) const {
    const auto found = indexOf_.find(format);
    return found == indexOf_.end() ? -1 : counts_[found->second].load(std::memory_order_relaxed);
  }

 private:
  std::map<std::string, std::size_t, std::less<>> indexOf_;
  std::unique_ptr<std::atomic<int>[]> counts_;
};

}  // namespace forkgate_test
