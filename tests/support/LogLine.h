#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace forkgate_test {

// One log record as the tests compare it: the logger's category, the level, the exact format
// text and the typed arguments.
struct LogLine {
  std::string category;
  platform::LogLevel level = platform::LogLevel::debug;
  std::string format;
  std::vector<platform::LogValue> arguments;

  friend bool operator==(const LogLine&, const LogLine&) = default;
  friend void PrintTo(const LogLine& line, std::ostream* out) {
    *out << line.category << " " << platform::logLevelName(line.level) << " \"" << line.format
         << "\" -> \"" << platform::renderLogMessage(line.format, line.arguments) << "\"";
  }
};

inline LogLine logLineOf(const platform::LogRecord& record) {
  return {record.category, record.level, record.format, record.arguments};
}

}  // namespace forkgate_test
