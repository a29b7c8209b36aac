/*
 * Keeps log lines in order within a byte budget and folds each run of lines that do not fit into
 * one count.
 */
#include "services/JournalBacklog.h"

namespace linuxhost {

void JournalBacklog::add(const platform::LogRecord& record, std::size_t entryBytes) {
  // Subtracting cannot wrap, as bytes_ never exceeds the limit. With a limit of 100 and 90 held,
  // an entry of 20 is counted as lost.
  if (entryBytes <= byteLimit_ - bytes_) {
    lines_.push_back(Held{record, entryBytes});
    bytes_ += entryBytes;
    return;
  }
  if (!lines_.empty()) {
    if (LostLines* lost = std::get_if<LostLines>(&lines_.back().line)) {
      ++lost->count;
      return;
    }
  }
  lines_.push_back(Held{LostLines{1}, 0});
}

void JournalBacklog::removeOldest() {
  bytes_ -= lines_.front().bytes;
  lines_.pop_front();
}

}  // namespace linuxhost
