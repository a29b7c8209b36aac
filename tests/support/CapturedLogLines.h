#pragma once

#include <vector>

#include "platform/Log.h"
#include "platform/Mutex.h"
#include "support/LogLine.h"

namespace forkgate_test {

// Every record of the process while the object lives, from any thread, as LogLines; the sink
// installed before, if any, gets them too.
class CapturedLogLines : public platform::LogSink {
 public:
  CapturedLogLines() : next_(platform::setLogSink(this)) {}
  ~CapturedLogLines() override { platform::setLogSink(next_); }
  CapturedLogLines(const CapturedLogLines&) = delete;
  CapturedLogLines& operator=(const CapturedLogLines&) = delete;

  bool isEnabled(platform::LogLevel) const override { return true; }
  void write(const platform::LogRecord& record) override EXCLUDES(mutex_) {
    if (next_ != nullptr && next_->isEnabled(record.level)) next_->write(record);
    platform::MutexLock lock(mutex_);
    lines_.push_back(logLineOf(record));
  }

  std::vector<LogLine> lines() const EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    return lines_;
  }

 private:
  platform::LogSink* next_;
  mutable platform::Mutex mutex_;
  std::vector<LogLine> lines_ GUARDED_BY(mutex_);
};

}  // namespace forkgate_test
