#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"
#include "platform/Log.h"

namespace linuxhost {

// Where journald listens for native entries.
inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// How many bytes of journal entries wait in memory while the journal does not read.
inline constexpr std::size_t kJournalHeldBytes = 1024 * 1024;

// The unified log on Linux: one journal entry per record, sent on a datagram socket of its own in
// journald's native protocol. Besides MESSAGE (the line with private values redacted) and
// PRIORITY (debug 7, info 6, error 3), an entry carries SUBSYSTEM and CATEGORY, so that
// `journalctl SUBSYSTEM=io.veltrow.Forkgate.Extension` shows one subsystem, FORMAT with the
// format text, ARGUMENT_1, ARGUMENT_2, ... with each argument as MESSAGE shows it, and
// SYSLOG_IDENTIFIER with the program's name. Private values are redacted in the argument fields
// as well: the journal is readable by more users than the extension trusts with them. An entry
// larger than a datagram may be goes as a sealed memfd, which journald reads whole.
//
// Writing never blocks the caller: lines are logged from the paths that handle every flow of the
// machine. While the journal does not read (journald stopped with SIGSTOP, or overloaded), lines
// wait in memory, up to kJournalHeldBytes of entries, and a thread of the sink sends them, in
// order, as soon as the socket is writable again. Lines beyond that are counted, and the count
// goes to the journal in their place, as an error line ("Journal was not reading: N lines lost
// ..."). Standard error is no place for them: under systemd it is a stream to the same journald.
//
// A record that has no journal to go to (nobody bound to the socket, or the socket removed) goes
// to standard error instead of being lost, and so do the lines held when the journal goes away
// and those that the journal still does not take when the sink is destroyed. The journal keeps each
// field's bytes as they are (a newline in a field is no new entry); standard error escapes the
// message's control characters (see StderrLogSink).
class JournalLogSink : public platform::LogSink {
 public:
  JournalLogSink(platform::WallClock& fallbackClock,
                 platform::LogLevel minimumLevel = platform::LogLevel::info,
                 std::string socketPath = kJournalSocketPath);
  ~JournalLogSink() override;
  JournalLogSink(const JournalLogSink&) = delete;
  JournalLogSink& operator=(const JournalLogSink&) = delete;

  bool isEnabled(platform::LogLevel level) const override { return level >= minimumLevel_; }
  void write(const platform::LogRecord& record) override;

 private:
  class Delivery;

  platform::LogLevel minimumLevel_;
  std::unique_ptr<Delivery> delivery_;
};

// Names the lowest level the system's log takes: "debug", "info" or "error". Debug lines (the
// rule-change trace among them) are left out unless it says "debug".
inline constexpr const char* kLogLevelVariable = "FORKGATE_LOG_LEVEL";

// The level of a name that kLogLevelVariable may hold; nothing for any other text.
std::optional<platform::LogLevel> logLevelNamed(std::string_view name);

// The journal when its socket exists at kJournalSocketPath, standard error otherwise, taking the
// records of `minimumLevel` and above. Without a level, the one kLogLevelVariable names in the
// environment, info when it is not set; a name that is no level gives info and an error line
// that says so.
std::unique_ptr<platform::LogSink> makeSystemLogSink(
    platform::WallClock& clock, std::optional<platform::LogLevel> minimumLevel = std::nullopt);

}  // namespace linuxhost
