#include "forkgate_linux/JournalLogSink.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform_core/PosixFiles.h"
#include "services/JournalBacklog.h"
#include "services/JournalEntry.h"
#include "services/JournalSocket.h"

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

std::string journalEntryOf(const platform::LogRecord& record) {
  const std::string priority = std::to_string(syslogPriority(record.level));
  const std::vector<std::string> arguments =
      platform::renderLogArguments(record.format, record.arguments);
  std::vector<std::string> argumentNames;
  argumentNames.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    argumentNames.push_back("ARGUMENT_" + std::to_string(i + 1));
  }
  std::vector<JournalField> fields = {
      {"MESSAGE", record.message},     {"PRIORITY", priority},
      {"SUBSYSTEM", record.subsystem}, {"CATEGORY", record.category},
      {"FORMAT", record.format},       {"SYSLOG_IDENTIFIER", program_invocation_short_name},
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    fields.emplace_back(argumentNames[i], arguments[i]);
  }
  return encodeJournalEntry(fields);
}

// An error line of the log about itself, made where no Logger reaches the sink that writes it.
template <class... Args>
platform::LogRecord logErrorRecord(platform::LogFormatFor<Args...> format, const Args&... args) {
  platform::LogRecord record;
  record.level = platform::LogLevel::error;
  record.subsystem = "io.veltrow.Forkgate.Platform";
  record.category = "Log";
  record.format = std::string(format.text());
  record.arguments = {platform::LogValue(args)...};
  record.message = platform::renderLogMessage(record.format, record.arguments);
  return record;
}

platform::LogRecord recordOfHeld(const JournalBacklog::Line& line) {
  if (const auto* lost = std::get_if<JournalBacklog::LostLines>(&line)) {
    return logErrorRecord(
        "Journal was not reading: %ld lines lost while the %ld bytes held for "
        "it were full",
        lost->count, static_cast<std::int64_t>(kJournalHeldBytes));
  }
  return std::get<platform::LogRecord>(line);
}

}  // namespace

// The socket, the lines held for it and the thread that sends them once the journal reads again.
class JournalLogSink::Delivery {
 public:
  Delivery(platform::WallClock& fallbackClock, platform::LogLevel minimumLevel,
           std::string socketPath)
      : fallback_(fallbackClock, minimumLevel),
        socket_(std::move(socketPath)),
        socketDescriptor_(socket_.descriptor()),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.isOpen()) throw std::system_error(errno, std::generic_category(), "eventfd");
    sender_ = std::thread([this] { sendHeldLines(); });
  }

  // What the journal still has not taken is tried once more, then written to standard error.
  ~Delivery() {
    {
      platform::MutexLock lock(mutex_);
      stopping_ = true;
    }
    wakeSender();
    sender_.join();
    while (sendOldestHeld(Finally::toStandardError)) {
    }
  }

  void write(const platform::LogRecord& record) EXCLUDES(mutex_) {
    const std::string entry = journalEntryOf(record);
    platform::MutexLock lock(mutex_);
    // Lines go out in the order they were logged: none overtakes one that is held.
    if (held_.empty()) {
      switch (socket_.send(entry)) {
        case JournalDelivery::sent:
          return;
        case JournalDelivery::noJournal:
          fallback_.write(record);
          return;
        case JournalDelivery::notNow:
          wakeSender();
          break;
      }
    }
    held_.add(record, entry.size());
  }

 private:
  enum class Finally { keepWaiting, toStandardError };

  void wakeSender() {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The sender's thread: sleeps until a line is held, then until the journal's socket is
  // writable, and sends what it can without blocking anyone.
  void sendHeldLines() EXCLUDES(mutex_) {
    for (;;) {
      bool waitForJournal = false;
      {
        platform::MutexLock lock(mutex_);
        if (stopping_) return;
        waitForJournal = !held_.empty();
      }
      pollfd waits[] = {{wake_.get(), POLLIN, 0}, {socketDescriptor_, POLLOUT, 0}};
      if (::poll(waits, waitForJournal ? 2 : 1, -1) < 0) continue;
      if ((waits[0].revents & POLLIN) != 0) {
        std::uint64_t wakes = 0;
        (void)!::read(wake_.get(), &wakes, sizeof wakes);
      }
      while (sendOldestHeld(Finally::keepWaiting)) {
      }
    }
  }

  // Sends the oldest held line, or writes it to standard error when there is no journal; false
  // when nothing is held or the journal still does not read. The lock is taken line by line, so
  // that a long backlog holds up no writer for long.
  bool sendOldestHeld(Finally finally) EXCLUDES(mutex_) {
    platform::MutexLock lock(mutex_);
    if (held_.empty()) return false;
    const platform::LogRecord record = recordOfHeld(held_.oldest());
    switch (socket_.send(journalEntryOf(record))) {
      case JournalDelivery::sent:
        break;
      case JournalDelivery::notNow:
        if (finally == Finally::keepWaiting) return false;
        fallback_.write(record);
        break;
      case JournalDelivery::noJournal:
        fallback_.write(record);
        break;
    }
    held_.removeOldest();
    return true;
  }

  platform::StderrLogSink fallback_;
  platform::Mutex mutex_;
  JournalSocket socket_ GUARDED_BY(mutex_);
  // The socket's descriptor, which stays the same: the sender waits on it without the lock.
  const int socketDescriptor_;
  JournalBacklog held_ GUARDED_BY(mutex_){kJournalHeldBytes};
  bool stopping_ GUARDED_BY(mutex_) = false;
  const platform::posix::Descriptor wake_;
  std::thread sender_;
};

JournalLogSink::JournalLogSink(platform::WallClock& fallbackClock, platform::LogLevel minimumLevel,
                               std::string socketPath)
    : minimumLevel_(minimumLevel),
      delivery_(std::make_unique<Delivery>(fallbackClock, minimumLevel, std::move(socketPath))) {}

JournalLogSink::~JournalLogSink() = default;

void JournalLogSink::write(const platform::LogRecord& record) { delivery_->write(record); }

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
    sink->write(
        logErrorRecord("%{public}s is %{public}s, not debug, info or error; logging from info up",
                       std::string(kLogLevelVariable), std::string(named)));
  }
  return sink;
}

}  // namespace linuxhost
