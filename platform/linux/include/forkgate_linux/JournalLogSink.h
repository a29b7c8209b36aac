#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"
#include "platform/Log.h"

namespace linuxhost {

// Where journald listens for native entries; sd-journal always sends there.
inline constexpr const char* kJournalSocketPath = "/run/systemd/journal/socket";

// The unified log on Linux: one journal entry per record, sent through sd-journal. Besides
// MESSAGE (the line with private values redacted) and PRIORITY (debug 7, info 6, error 3), an
// entry carries SUBSYSTEM and CATEGORY, so that `journalctl
// SUBSYSTEM=io.veltrow.Forkgate.Extension` shows one subsystem, FORMAT with the format text, and
// ARGUMENT_1, ARGUMENT_2, ... with each argument as MESSAGE shows it. Private values are redacted
// in the argument fields as well: the journal is readable by more users than the extension trusts
// with them.
//
// A record the journal refuses (no journald bound to the socket, say) or that has no socket to go
// to (journald stopped and the socket removed, which sd-journal would take as success) goes to
// standard error instead of being lost.
// The journal keeps each field's bytes as they are (a newline in a field is no new entry);
// standard error escapes the message's control characters (see StderrLogSink).
class JournalLogSink : public platform::LogSink {
 public:
  JournalLogSink(platform::WallClock& fallbackClock,
                 platform::LogLevel minimumLevel = platform::LogLevel::info);

  bool isEnabled(platform::LogLevel level) const override { return level >= minimumLevel_; }
  void write(const platform::LogRecord& record) override;

 private:
  platform::LogLevel minimumLevel_;
  platform::StderrLogSink fallback_;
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
