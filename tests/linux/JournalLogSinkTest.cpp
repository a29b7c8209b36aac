/*
 * Checks a log sink that writes to the systemd journal: the fields of an entry, the fallback to
 * standard error, what happens when the journal stops reading, entries too large for a datagram,
 * and the choice of level. The tests play journald by binding a socket and decoding what arrives.
 * Some need the fixed system path and run in a private mount namespace, from which only a result
 * code and reported chunks come back to be asserted on. Others give the sink a socket path in a
 * temporary directory and need no privilege.
 */
#include "forkgate_linux/JournalLogSink.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/RealtimeWallClock.h"
#include "support/CapturedStandardError.h"
#include "support/JournalPeer.h"
#include "support/MountNamespaceThread.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::MountNamespaceOutcome;
using forkgate_test::Reporter;

// Runs `body` on a thread that has a mount namespace of its own with an empty /run, so that the
// journal's socket path is the thread's to create. The journal of the machine, if any,
// is never touched.
MountNamespaceOutcome runWithPrivateRun(const std::function<int(const Reporter&)>& body) {
  // Set-up failures return 3 or 4 and the bodies use other nonzero codes, so a failed check of the
  // outcome's code tells which step went wrong.
  return forkgate_test::runInOwnMountNamespace(
      [] {
        // The fresh tmpfs hides what /run held, so the directories above the socket have to be
        // made again, parent first.
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 3;
        if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
          return 4;
        }
        return 0;
      },
      body);
}

// Turns an entry into a map that can be compared whole. The program's identifier is checked here
// and left out of the result, so the expected maps of the tests do not list it. A missing
// identifier fails the count but does not stop the decoding.
std::map<std::string, std::string> uniqueFields(const std::string& datagram) {
  const std::multimap<std::string, std::string> all = forkgate_test::decodeJournalEntry(datagram);
  std::map<std::string, std::string> unique;
  // Each entry names the program, as syslog does.
  EXPECT_EQ(all.count("SYSLOG_IDENTIFIER"), 1u);
  const auto identifier = all.find("SYSLOG_IDENTIFIER");
  if (identifier != all.end()) {
    EXPECT_EQ(identifier->second, program_invocation_short_name);
  }
  for (const auto& [name, value] : all) {
    if (name == "SYSLOG_IDENTIFIER") continue;
    // A multimap is read so that a repeated field is noticed: emplace keeps the first value and
    // reports false for the second.
    EXPECT_TRUE(unique.emplace(name, value).second) << "field " << name << " appears twice";
  }
  return unique;
}

// The factory returns a sink through its base class, so the concrete type is found by casting.
std::string sinkKind(platform::LogSink& sink) {
  if (dynamic_cast<linuxhost::JournalLogSink*>(&sink)) return "journal";
  if (dynamic_cast<platform::StderrLogSink*>(&sink)) return "stderr";
  return "other";
}

platform::LogRecord recordOf(platform::LogLevel level, const char* format,
                             std::vector<platform::LogValue> arguments) {
  platform::LogRecord record;
  record.level = level;
  record.subsystem = "io.veltrow.Forkgate.Extension";
  record.category = "TransparentProxy";
  record.format = format;
  // The message is rendered before the arguments are moved into the record; the other way round it
  // would be rendered from an emptied vector.
  record.message = platform::renderLogMessage(format, arguments);
  record.arguments = std::move(arguments);
  return record;
}

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave the helper and let the test go on. It comes before the check for code 0, which a run
// without privilege would fail.
#define SKIP_WITHOUT_PRIVILEGE(outcome)                                           \
  if ((outcome).code == forkgate_test::kNoMountPrivilege) {                       \
    GTEST_SKIP() << "creating a mount namespace needs CAP_SYS_ADMIN, which this " \
                    "process lacks";                                              \
  }

// One record and the complete set of fields its entry must have, apart from the identifier that
// uniqueFields checks.
struct EntryCase {
  const char* name;
  platform::LogRecord record;
  std::map<std::string, std::string> fields;
};

// Every case goes through one child and one socket; each entry is decoded as journald would.
TEST(JournalLogSinkTest, EntriesCarryMessageLevelSubsystemCategoryFormatAndArguments) {
  // The priorities are syslog's: 3 for error, 6 for info, 7 for debug. In the first case the
  // string under a plain %s is masked in MESSAGE and in ARGUMENT_1 alike, while the bool is shown
  // without a public mark. Arguments are numbered from 1, and a record without any has no ARGUMENT
  // field. The last case has a newline inside a value, which must not end the field early.
  const std::vector<EntryCase> cases = {
      {"private and public values",
       recordOf(platform::LogLevel::info, "Connected to %s port %{public}ld, cached=%{bool}d",
                {std::string("secret.example.com"), std::int64_t{443}, true}),
       {{"MESSAGE", "Connected to <private> port 443, cached=true"},
        {"PRIORITY", "6"},
        {"SUBSYSTEM", "io.veltrow.Forkgate.Extension"},
        {"CATEGORY", "TransparentProxy"},
        {"FORMAT", "Connected to %s port %{public}ld, cached=%{bool}d"},
        {"ARGUMENT_1", "<private>"},
        {"ARGUMENT_2", "443"},
        {"ARGUMENT_3", "true"}}},
      {"debug level without arguments",
       recordOf(platform::LogLevel::debug, "Received rules-changed Darwin notification", {}),
       {{"MESSAGE", "Received rules-changed Darwin notification"},
        {"PRIORITY", "7"},
        {"SUBSYSTEM", "io.veltrow.Forkgate.Extension"},
        {"CATEGORY", "TransparentProxy"},
        {"FORMAT", "Received rules-changed Darwin notification"}}},
      {"error level with a value holding a newline",
       recordOf(platform::LogLevel::error, "Raw message prefix: %{public}s",
                {std::string("line one\nline two")}),
       {{"MESSAGE", "Raw message prefix: line one\nline two"},
        {"PRIORITY", "3"},
        {"SUBSYSTEM", "io.veltrow.Forkgate.Extension"},
        {"CATEGORY", "TransparentProxy"},
        {"FORMAT", "Raw message prefix: %{public}s"},
        {"ARGUMENT_1", "line one\nline two"}}},
  };

  const MountNamespaceOutcome outcome = runWithPrivateRun([&](const Reporter& reporter) {
    const int socket = forkgate_test::bindJournalSocket(linuxhost::kJournalSocketPath);
    platform::RealtimeWallClock clock;
    // The level is debug so that the debug case is not held back.
    linuxhost::JournalLogSink sink(clock, platform::LogLevel::debug);
    for (const EntryCase& c : cases) {
      sink.write(c.record);
      // Each entry is received before the next is written, so chunk i belongs to case i.
      reporter.report(forkgate_test::receiveJournalEntry(socket).bytes);
    }
    ::close(socket);
    return 0;
  });
  SKIP_WITHOUT_PRIVILEGE(outcome);
  ASSERT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.chunks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(uniqueFields(outcome.chunks[i]), cases[i].fields);
  }
  // Searches the raw bytes, so the masked value is ruled out wherever it might stand in the entry.
  EXPECT_EQ(outcome.chunks[0].find("secret.example.com"), std::string::npos);
}

TEST(JournalLogSinkTest, SystemSinkIsTheJournalOnlyWhileItsSocketExists) {
  const MountNamespaceOutcome outcome = runWithPrivateRun([](const Reporter& reporter) {
    platform::RealtimeWallClock clock;
    // Asked once before the socket is bound and once after, with nothing else changed between the
    // two.
    reporter.report(sinkKind(*linuxhost::makeSystemLogSink(clock)));
    const int socket = forkgate_test::bindJournalSocket(linuxhost::kJournalSocketPath);
    reporter.report(sinkKind(*linuxhost::makeSystemLogSink(clock)));
    ::close(socket);
    return 0;
  });
  SKIP_WITHOUT_PRIVILEGE(outcome);
  ASSERT_EQ(outcome.code, 0);
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"stderr", "journal"}));
}

// The two ways a journal can be lost, which differ in the error a sender sees: a refused
// connection when the file is left, no such file when it is removed.
struct LostJournalCase {
  const char* name;
  bool socketFileRemoved;
};

TEST(JournalLogSinkTest, RecordTheJournalRefusesGoesToStandardError) {
  // journald stopped: the socket file stays with nobody behind it, or it is gone altogether.
  for (const LostJournalCase c : {LostJournalCase{"socket without a reader", false},
                                  LostJournalCase{"socket file removed", true}}) {
    SCOPED_TRACE(c.name);
    const MountNamespaceOutcome outcome = runWithPrivateRun([&](const Reporter& reporter) {
      platform::RealtimeWallClock clock;
      linuxhost::JournalLogSink sink(clock);
      ::close(forkgate_test::bindJournalSocket(linuxhost::kJournalSocketPath));
      // Closing a bound Unix socket leaves its file in place, so the second case has to unlink it.
      if (c.socketFileRemoved && ::unlink(linuxhost::kJournalSocketPath) != 0) return 7;
      // A pipe takes the place of standard error, so the fallback line can be read back and
      // reported.
      int errorPipe[2];
      if (::pipe(errorPipe) != 0) return 6;
      ::dup2(errorPipe[1], STDERR_FILENO);
      sink.write(recordOf(platform::LogLevel::error, "Direct connection failed for %s -> %s",
                          {std::string("com.example.app"), std::string("example.com")}));
      ::close(errorPipe[1]);
      ::close(STDERR_FILENO);
      std::string line(4096, '\0');
      // Both write ends are closed by now, so if the sink wrote nothing the read meets the end of
      // the pipe and an empty line is reported, where an open end would leave it waiting.
      const ssize_t n = ::read(errorPipe[0], line.data(), line.size());
      line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(errorPipe[0]);
      reporter.report(line);
      return 0;
    });
    SKIP_WITHOUT_PRIVILEGE(outcome);
    ASSERT_EQ(outcome.code, 0);
    ASSERT_EQ(outcome.chunks.size(), 1u);
    // Only the end is compared, since the line starts with the time of a real clock.
    EXPECT_TRUE(outcome.chunks[0].ends_with(
        " error [io.veltrow.Forkgate.Extension:TransparentProxy] Direct connection failed for "
        "<private> -> <private>\n"))
        << outcome.chunks[0];
  }
}

// journald restarted: its socket at the same path is a new one, which the next line reaches.
TEST(JournalLogSinkTest, AJournalBackOnANewSocketGetsTheNextLine) {
  const forkgate_test::TemporaryDirectory directory;
  const std::string path = directory / "journal.socket";
  platform::RealtimeWallClock clock;
  // One sink lives through both sockets, so the second line can arrive only if the sink does not
  // cling to the first.
  linuxhost::JournalLogSink sink(clock, platform::LogLevel::info, path);
  const forkgate_test::CapturedStandardError standardError;
  std::vector<std::string> arrived;
  for (const char* journal : {"first", "second"}) {
    const int socket = forkgate_test::bindJournalSocket(path);
    ASSERT_GE(socket, 0);
    sink.write(recordOf(platform::LogLevel::info, "Journal %{public}s", {std::string(journal)}));
    arrived.push_back(uniqueFields(forkgate_test::receiveJournalEntry(socket).bytes)["MESSAGE"]);
    ::close(socket);
    // The file has to go before the next round, as bind fails on a path that exists.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"Journal first", "Journal second"}));
  // Nothing on standard error means that neither line was sent by the fallback as well.
  EXPECT_EQ(standardError.text(), "");
}

// A line of the kind every new flow logs, numbered.
platform::LogRecord numberedFlowLine(std::int64_t number) {
  return recordOf(platform::LogLevel::info, "TCP flow: %{public}s, decision: %{public}s, line %ld",
                  {std::string("com.example.mail"), std::string("direct"), number});
}

// Has to match the rendering of numberedFlowLine word for word. The number stays last, after a
// space, because the stalled journal test reads it from there.
std::string numberedFlowMessage(std::int64_t number) {
  return "TCP flow: com.example.mail, decision: direct, line " + std::to_string(number);
}

std::string lostLinesMessage(std::int64_t count) {
  return "Journal was not reading: " + std::to_string(count) + " lines lost while the " +
         std::to_string(linuxhost::kJournalHeldBytes) + " bytes held for it were full";
}

// The messages of standard error's lines, after "[subsystem:category] ".
std::vector<std::string> standardErrorMessages(const std::string& text) {
  // Splits at newlines and drops each line's time, level and source. A line "T error [a:b] hi"
  // gives "hi", and a line without "] " is kept whole. A newline at the end adds no empty message,
  // because the position then equals the size and the loop stops.
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const std::size_t start = line.find("] ");
    messages.push_back(start == std::string::npos ? line : line.substr(start + 2));
    // A last line without a newline is still taken: substr cuts its oversized length to what is
    // left, and the position moves to the end.
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return messages;
}

struct StalledJournalCase {
  const char* name;
  // Whether the journal reads again; otherwise it goes away (journald killed) with lines held.
  bool readsAgain;
};

// journald stopped with SIGSTOP, played by a socket nobody reads: the caller logs far more than
// the socket and the backlog hold, and every call returns. What arrives is a run of lines in the
// order logged, then the count of those that found no room, which says what is missing.
TEST(JournalLogSinkTest, AJournalThatStopsReadingNeverBlocksTheCallerAndLosesNoLineUncounted) {
  constexpr std::int64_t kLines = 20000;
  for (const StalledJournalCase c : {StalledJournalCase{"the journal reads again", true},
                                     StalledJournalCase{"the journal goes away", false}}) {
    SCOPED_TRACE(c.name);
    const forkgate_test::TemporaryDirectory directory;
    const std::string path = directory / "journal.socket";
    const int journal = forkgate_test::bindJournalSocket(path);
    ASSERT_GE(journal, 0);
    platform::RealtimeWallClock clock;
    // Held by pointer so that the case where the journal goes away can destroy the sink before it
    // reads the captured output.
    auto sink = std::make_unique<linuxhost::JournalLogSink>(clock, platform::LogLevel::info, path);

    forkgate_test::EventCount returned;
    // The writes run on a thread of their own, so a write that blocks shows up as a failed wait
    // and does not hang the test.
    std::thread caller([&] {
      for (std::int64_t i = 0; i < kLines; ++i) sink->write(numberedFlowLine(i));
      returned.add();
    });
    const bool everyCallReturned = returned.waitFor(1);
    if (!everyCallReturned) {
      // A send that blocks is freed by reading, so that the caller can be joined.
      std::string scratch(65536, '\0');
      (void)forkgate_test::waitUntil([&] {
        (void)!::recv(journal, scratch.data(), scratch.size(), MSG_DONTWAIT);
        return returned.count() > 0;
      });
    }
    // Joined before the assertion, which leaves the test when it fails: destroying a thread that
    // is still joinable would terminate the process.
    caller.join();
    ASSERT_TRUE(everyCallReturned) << "a write blocked while the journal did not read";

    std::vector<std::string> arrived;
    if (c.readsAgain) {
      std::size_t flowLineBytes = 0;
      std::map<std::string, std::string> countLine;
      // Each read makes room in the socket, so the held lines can follow. The loop ends at the
      // count, the one line whose category is Log; the flow lines carry TransparentProxy.
      while (countLine.empty()) {
        const std::string entry = forkgate_test::receiveJournalEntry(journal).bytes;
        ASSERT_FALSE(entry.empty()) << "the count of lost lines never arrived";
        std::map<std::string, std::string> fields = uniqueFields(entry);
        arrived.push_back(fields["MESSAGE"]);
        if (fields["CATEGORY"] == "Log") {
          countLine = std::move(fields);
        } else {
          // Sums the encoded size of the flow lines alone, to be compared with the backlog's bound
          // below.
          flowLineBytes += entry.size();
        }
      }
      // The backlog held as much as it may, besides what the socket took.
      EXPECT_GT(flowLineBytes, linuxhost::kJournalHeldBytes - 1024);
      const std::string count = countLine["ARGUMENT_1"];
      // MESSAGE and ARGUMENT_1 are compared with themselves here, so this checks the other values
      // and that no further field is present. The message with its number is checked below against
      // the lines that arrived.
      EXPECT_EQ(countLine, (std::map<std::string, std::string>{
                               {"MESSAGE", countLine["MESSAGE"]},
                               {"PRIORITY", "3"},
                               {"SUBSYSTEM", "io.veltrow.Forkgate.Platform"},
                               {"CATEGORY", "Log"},
                               {"FORMAT",
                                "Journal was not reading: %ld lines lost while the %ld bytes held "
                                "for it were full"},
                               {"ARGUMENT_1", count},
                               {"ARGUMENT_2", std::to_string(linuxhost::kJournalHeldBytes)}}));
      // A line logged once the journal reads again comes after the count.
      sink->write(numberedFlowLine(kLines));
      EXPECT_EQ(uniqueFields(forkgate_test::receiveJournalEntry(journal).bytes)["MESSAGE"],
                numberedFlowMessage(kLines));
      ::close(journal);
    } else {
      // Capture starts before the journal closes, so no line that falls back to standard error is
      // missed.
      const forkgate_test::CapturedStandardError captured;
      ::close(journal);
      // The count comes after the held lines, so its appearance shows that they have been written
      // out.
      EXPECT_TRUE(forkgate_test::waitUntil(
          [&] { return captured.text().find("Journal was not reading") != std::string::npos; }));
      // The sink is destroyed before the text is read for good, so whatever it writes up to its
      // end is part of the comparison.
      sink.reset();
      arrived = standardErrorMessages(captured.text());
    }

    // The lines from the first that arrived to the last, without a gap, then their count of
    // what is missing after them.
    ASSERT_GE(arrived.size(), 2u);
    const auto numberIn = [](const std::string& message) {
      return std::stoll(message.substr(message.rfind(' ') + 1));
    };
    const std::int64_t first = numberIn(arrived.front());
    // The last element is the count, so the last flow line is the one before it.
    const std::int64_t last = numberIn(arrived[arrived.size() - 2]);
    std::vector<std::string> expected;
    for (std::int64_t i = first; i <= last; ++i) expected.push_back(numberedFlowMessage(i));
    // Numbers run from 0 to kLines - 1, so the lines after the last one to arrive are the lost
    // ones. If 4999 is the last, 20000 - 1 - 4999 = 15000 lines, 5000 to 19999, must be counted.
    expected.push_back(lostLinesMessage(kLines - 1 - last));
    EXPECT_EQ(arrived, expected);
    EXPECT_LT(last, kLines - 1) << "the backlog held every line, so its bound was never met";
    if (c.readsAgain) {
      // With the journal reading again, the lines its socket took first are still there, so the
      // run starts at the very first line.
      EXPECT_EQ(first, 0);
    } else {
      // The journal took those before it; they went away with it, as with journald killed.
      EXPECT_GT(first, 0);
    }
  }
}

// An entry larger than any datagram the sink's socket may send (without privilege, its send
// buffer is at most twice net.core.wmem_max) reaches the journal whole in a sealed memfd, as
// journald requires of one it reads in place.
TEST(JournalLogSinkTest, AnEntryLargerThanADatagramArrivesWholeInASealedMemfd) {
  // The file ends in a newline, at which stoul stops.
  const std::size_t largestDatagram =
      2 * std::stoul(forkgate_test::readBytes("/proc/sys/net/core/wmem_max"));
  // One byte over the limit, so the value alone is too large whatever the other fields add. With
  // wmem_max at 212992 the limit is 425984 and the value has 425985 bytes.
  std::string quoted(largestDatagram + 1, 'x');
  // A newline makes the journal's protocol send the value with its length in front, so the large
  // entry covers that form as well.
  quoted[largestDatagram / 2] = '\n';
  const forkgate_test::TemporaryDirectory directory;
  const std::string path = directory / "journal.socket";
  const int journal = forkgate_test::bindJournalSocket(path);
  ASSERT_GE(journal, 0);
  platform::RealtimeWallClock clock;
  linuxhost::JournalLogSink sink(clock, platform::LogLevel::info, path);

  sink.write(recordOf(platform::LogLevel::error, "Raw message prefix: %{public}s", {quoted}));
  const forkgate_test::ReceivedJournalEntry received = forkgate_test::receiveJournalEntry(journal);
  ::close(journal);

  // The entry has to come as a file descriptor, and with its seals in place, since journald must
  // be sure that the contents can no longer change.
  EXPECT_TRUE(received.inMemfd);
  EXPECT_TRUE(received.sealed);
  const std::map<std::string, std::string> expected = {
      {"MESSAGE", "Raw message prefix: " + quoted},   {"PRIORITY", "3"},
      {"SUBSYSTEM", "io.veltrow.Forkgate.Extension"}, {"CATEGORY", "TransparentProxy"},
      {"FORMAT", "Raw message prefix: %{public}s"},   {"ARGUMENT_1", quoted}};
  const std::map<std::string, std::string> fields = uniqueFields(received.bytes);
  // Compared whole, but not printed: each value is megabytes long.
  EXPECT_TRUE(fields == expected) << received.bytes.size() << " bytes received";
}

// FORKGATE_LOG_LEVEL is how an administrator asks for debug lines (the rule-change trace).
TEST(JournalLogSinkTest, LevelIsTheOneGivenOrTheOneTheEnvironmentNames) {
  struct Case {
    const char* variable;  // nullptr: not set
    std::optional<platform::LogLevel> given;
    std::string shown;  // debug and info enabled, then what standard error got
  };
  // A level given by the caller wins over the variable, as in the row with error and debug. Names
  // are matched by case, so "Debug" is not known: the level falls back to info and one error line
  // says so. An empty result means that neither debug nor info is enabled.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "info"},
      {"debug", std::nullopt, "debug info"},
      {"info", std::nullopt, "info"},
      {"error", std::nullopt, ""},
      {"error", platform::LogLevel::debug, "debug info"},
      {"Debug", std::nullopt,
       "info|1970-01-01 00:00:00.000 error [io.veltrow.Forkgate.Platform:Log] FORKGATE_LOG_LEVEL "
       "is Debug, not debug, info or error; logging from info up\n"},
  };
  // With an empty /run there is no journal socket, so the factory makes the standard error sink
  // and its complaint about the level can be captured.
  const MountNamespaceOutcome outcome = runWithPrivateRun([&cases](const Reporter& reporter) {
    // A clock that stands still gives the complaint a fixed time, so it can be compared whole.
    class EpochClock : public platform::WallClock {
     public:
      platform::Date now() override { return platform::Date::fromUnixTime(0); }
    } clock;
    // The environment is the whole process's: the variable is left as it was.
    const char* const before = std::getenv(linuxhost::kLogLevelVariable);
    // Copied into a string, because the pointer from getenv may no longer hold once the variable
    // is changed.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    for (const Case& c : cases) {
      if (c.variable) {
        ::setenv(linuxhost::kLogLevelVariable, c.variable, 1);
      } else {
        ::unsetenv(linuxhost::kLogLevelVariable);
      }
      std::string written;
      std::unique_ptr<platform::LogSink> sink;
      {
        // Captures only while the sink is made, which is when the variable is read. The text is
        // copied out before the capture ends.
        const forkgate_test::CapturedStandardError captured;
        sink = linuxhost::makeSystemLogSink(clock, c.given);
        written = captured.text();
      }
      std::string shown;
      // With the variable unset only info is enabled, giving "info"; the complaint, if there is
      // one, follows after a bar.
      if (sink->isEnabled(platform::LogLevel::debug)) shown += "debug ";
      if (sink->isEnabled(platform::LogLevel::info)) shown += "info";
      if (!written.empty()) shown += "|" + written;
      reporter.report(shown);
    }
    // A variable that was not set is removed again, not left behind as an empty one.
    if (saved) {
      ::setenv(linuxhost::kLogLevelVariable, saved->c_str(), 1);
    } else {
      ::unsetenv(linuxhost::kLogLevelVariable);
    }
    return 0;
  });
  SKIP_WITHOUT_PRIVILEGE(outcome);
  ASSERT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.chunks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // An unset variable is a null pointer, which must not be streamed, so a word stands in for it
    // in the failure text.
    EXPECT_EQ(outcome.chunks[i], cases[i].shown)
        << (cases[i].variable ? cases[i].variable : "unset");
  }
}

TEST(JournalLogSinkTest, LevelNamesAreTheLogsOwn) {
  EXPECT_EQ(linuxhost::logLevelNamed("debug"), platform::LogLevel::debug);
  EXPECT_EQ(linuxhost::logLevelNamed("info"), platform::LogLevel::info);
  EXPECT_EQ(linuxhost::logLevelNamed("error"), platform::LogLevel::error);
  // The match is exact: another case, a space at the end, a syslog number or an unknown word gives
  // no level, so the caller can tell a wrong name from a real one.
  for (const char* other : {"", "DEBUG", "warning", "debug ", "7"}) {
    EXPECT_EQ(linuxhost::logLevelNamed(other), std::nullopt) << other;
  }
}

}  // namespace
