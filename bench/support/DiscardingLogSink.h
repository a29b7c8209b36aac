#pragma once

#include "platform/Log.h"

namespace forkgate::bench {

// Keeps log formatting and output out of the measured paths: every level reads as disabled.
class DiscardingLogSink : public platform::LogSink {
 public:
  bool isEnabled(platform::LogLevel) const override { return false; }
  void write(const platform::LogRecord&) override {}
};

}  // namespace forkgate::bench
