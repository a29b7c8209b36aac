#pragma once

#include <string>
#include <vector>

#include "platform/Log.h"

namespace forkgate_test {

// Captures every log record for the lifetime of the object.
class ScopedCapturingLog {
 public:
  ScopedCapturingLog() { platform::setLogSink(&sink); }
  ~ScopedCapturingLog() { platform::setLogSink(nullptr); }
  ScopedCapturingLog(const ScopedCapturingLog&) = delete;
  ScopedCapturingLog& operator=(const ScopedCapturingLog&) = delete;

  // The records of one subsystem and category, in order.
  std::vector<platform::LogRecord> recordsOf(const std::string& subsystem,
                                             const std::string& category) {
    std::vector<platform::LogRecord> matching;
    for (const platform::LogRecord& record : sink.records()) {
      if (record.subsystem == subsystem && record.category == category) {
        matching.push_back(record);
      }
    }
    return matching;
  }

  platform::CapturingLogSink sink;
};

}  // namespace forkgate_test
