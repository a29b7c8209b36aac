#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/Log.h"

namespace forkgate_test {

// Runs an action at the first record of one format, after the record reached the sink that was
// installed before; for tests that must act between two steps of the code under test.
class LogLineHook : public platform::LogSink {
 public:
  LogLineHook(std::string format, std::function<void()> action)
      : format_(std::move(format)), action_(std::move(action)), next_(platform::setLogSink(this)) {}
  ~LogLineHook() override { platform::setLogSink(next_); }
  LogLineHook(const LogLineHook&) = delete;
  LogLineHook& operator=(const LogLineHook&) = delete;

  bool isEnabled(platform::LogLevel level) const override { return next_->isEnabled(level); }
  void write(const platform::LogRecord& record) override {
    next_->write(record);
    if (action_ && record.format == format_) std::exchange(action_, nullptr)();
  }

  bool fired() const { return !action_; }

 private:
  std::string format_;
  std::function<void()> action_;
  platform::LogSink* next_;
};

}  // namespace forkgate_test
