#include "forkgate_linux/JournalLogSink.h"

#include <sys/stat.h>
#include <sys/uio.h>

// The entry names no place in this file: the record says where it comes from.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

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
  if (sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) < 0) {
    fallback_.write(record);
  }
}

std::unique_ptr<platform::LogSink> makeSystemLogSink(platform::WallClock& clock,
                                                     platform::LogLevel minimumLevel) {
  struct stat status {};
  if (::stat(kJournalSocketPath, &status) == 0 && S_ISSOCK(status.st_mode)) {
    return std::make_unique<JournalLogSink>(clock, minimumLevel);
  }
  return std::make_unique<platform::StderrLogSink>(clock, minimumLevel);
}

}  // namespace linuxhost
