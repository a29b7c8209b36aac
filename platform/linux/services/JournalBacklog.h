#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <variant>

#include "platform/Log.h"

namespace linuxhost {

// The lines that wait for the journal to read again, in the order they were logged, within a
// bound on their entries' bytes. A line that does not fit is not kept but counted, at its place:
// the lines held before it, the count of those lost in a row, then the lines held after, so that
// the count says where lines are missing. Not thread-safe.
class JournalBacklog {
 public:
  struct LostLines {
    std::int64_t count = 0;
  };
  using Line = std::variant<platform::LogRecord, LostLines>;

  explicit JournalBacklog(std::size_t byteLimit) : byteLimit_(byteLimit) {}

  bool empty() const { return lines_.empty(); }
  // Holds the record, whose journal entry takes `entryBytes`, when it fits; counts it otherwise.
  void add(const platform::LogRecord& record, std::size_t entryBytes);
  // The oldest line; only while not empty.
  const Line& oldest() const { return lines_.front().line; }
  void removeOldest();

 private:
  struct Held {
    Line line;
    std::size_t bytes = 0;
  };

  std::size_t byteLimit_;
  std::size_t bytes_ = 0;
  std::deque<Held> lines_;
};

}  // namespace linuxhost
