#include "forkgate_linux/JournalLogSink.h"

#include <sys/stat.h>
#include <sys/uio.h>

// The entry names no place in this file: the record says where it comes from.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace linuxhost {

namespace {

int syslogPriority(platform::LogLevel level) {
  switch (level) {
    case platform::LogLevel::debug:
      return 7;
    case platform::LogLevel::info:
      return 6;
    case platform::LogLevel::error:
      return 3;
  }
  return 6;
}

}  // namespace

JournalLogSink::JournalLogSink(platform::WallClock& fallbackClock, platform::LogLevel minimumLevel)
    : minimumLevel_(minimumLevel), fallback_(fallbackClock, minimumLevel) {}

void JournalLogSink::write(const platform::LogRecord& record) {
  std::vector<std::string> fields;
  fields.reserve(5 + record.arguments.size());
  fields.push_back("MESSAGE=" + record.message);
  fields.push_back("PRIORITY=" + std::to_string(syslogPriority(record.level)));
  fields.push_back("SUBSYSTEM=" + record.subsystem);
  fields.push_back("CATEGORY=" + record.category);
  fields.push_back("FORMAT=" + record.format);
  const std::vector<std::string> arguments =
      platform::renderLogArguments(record.format, record.arguments);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    fields.push_back("ARGUMENT_" + std::to_string(i + 1) + "=" + arguments[i]);
  }
  std::vector<iovec> vector;
  vector.reserve(fields.size());
  for (std::string& field : fields) vector.push_back(iovec{field.data(), field.size()});
  // sd-journal reports success for an entry it dropped because the socket is gone (journald
  // stopped and its /run cleaned): the entry would vanish without a trace, so it goes to standard
  // error instead. A socket without a reader is refused, and sd-journal says so.
  struct stat status {};
  if (::stat(kJournalSocketPath, &status) != 0 ||
      sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) < 0) {
    fallback_.write(record);
  }
}

std::optional<platform::LogLevel> logLevelNamed(std::string_view name) {
  for (const platform::LogLevel level :
       {platform::LogLevel::debug, platform::LogLevel::info, platform::LogLevel::error}) {
    if (name == platform::logLevelName(level)) return level;
  }
  return std::nullopt;
}

std::unique_ptr<platform::LogSink> makeSystemLogSink(
    platform::WallClock& clock, std::optional<platform::LogLevel> minimumLevel) {
  const char* const named = minimumLevel ? nullptr : std::getenv(kLogLevelVariable);
  const std::optional<platform::LogLevel> namedLevel =
      named ? logLevelNamed(named) : std::optional<platform::LogLevel>();
  const platform::LogLevel level =
      minimumLevel.value_or(namedLevel.value_or(platform::LogLevel::info));
  std::unique_ptr<platform::LogSink> sink;
  struct stat status {};
  if (::stat(kJournalSocketPath, &status) == 0 && S_ISSOCK(status.st_mode)) {
    sink = std::make_unique<JournalLogSink>(clock, level);
  } else {
    sink = std::make_unique<platform::StderrLogSink>(clock, level);
  }
  if (named && !namedLevel) {
    // No logger reaches this sink yet: the record is made here.
    platform::LogRecord record;
    record.level = platform::LogLevel::error;
    record.subsystem = "io.veltrow.Forkgate.Platform";
    record.category = "Log";
    record.format = "%{public}s is %{public}s, not debug, info or error; logging from info up";
    record.arguments = {std::string(kLogLevelVariable), std::string(named)};
    record.message = platform::renderLogMessage(record.format, record.arguments);
    sink->write(record);
  }
  return sink;
}

}  // namespace linuxhost
