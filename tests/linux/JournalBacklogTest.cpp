#include "services/JournalBacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

platform::LogRecord backlogRecord(const std::string& message) {
  platform::LogRecord record;
  record.message = message;
  return record;
}

// What is held, oldest first: messages, and "lost N" for a count.
std::vector<std::string> heldLines(linuxhost::JournalBacklog backlog) {
  std::vector<std::string> lines;
  for (; !backlog.empty(); backlog.removeOldest()) {
    const linuxhost::JournalBacklog::Line& line = backlog.oldest();
    if (const auto* lost = std::get_if<linuxhost::JournalBacklog::LostLines>(&line)) {
      lines.push_back("lost " + std::to_string(lost->count));
    } else {
      lines.push_back(std::get<platform::LogRecord>(line).message);
    }
  }
  return lines;
}

// Lines that do not fit are counted where they would have been; room made by sending the oldest
// takes lines again after the count.
TEST(JournalBacklogTest, LinesBeyondTheBoundAreCountedAtTheirPlace) {
  linuxhost::JournalBacklog backlog(100);
  backlog.add(backlogRecord("a"), 40);
  backlog.add(backlogRecord("b"), 40);
  backlog.add(backlogRecord("c"), 40);
  backlog.add(backlogRecord("d"), 30);
  backlog.add(backlogRecord("e"), 20);
  EXPECT_EQ(heldLines(backlog), (std::vector<std::string>{"a", "b", "lost 2", "e"}));

  backlog.removeOldest();
  backlog.add(backlogRecord("f"), 40);
  backlog.add(backlogRecord("g"), 1);
  EXPECT_EQ(heldLines(backlog), (std::vector<std::string>{"b", "lost 2", "e", "f", "lost 1"}));

  backlog.removeOldest();
  backlog.removeOldest();
  backlog.add(backlogRecord("h"), 40);
  EXPECT_EQ(heldLines(backlog), (std::vector<std::string>{"e", "f", "lost 1", "h"}));
}

TEST(JournalBacklogTest, ALineLargerThanTheBoundIsCountedEvenWhenNothingIsHeld) {
  linuxhost::JournalBacklog backlog(100);
  backlog.add(backlogRecord("large"), 101);
  backlog.add(backlogRecord("small"), 100);
  EXPECT_EQ(heldLines(backlog), (std::vector<std::string>{"lost 1", "small"}));
}

}  // namespace
