#include "forkgate_linux/JournalLogSink.h"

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "platform/RealtimeWallClock.h"
#include "support/MountNamespaceChild.h"

namespace {

using forkgate_test::ChildOutcome;
using forkgate_test::Reporter;

// Runs `body` in a forked child that has a mount namespace of its own with an empty /run, so
// that the journal's socket path is the child's to create. The journal of the machine, if any,
// is never touched.
ChildOutcome runWithPrivateRun(const std::function<void(const Reporter&)>& body) {
  return forkgate_test::runInOwnMountNamespace(
      [] {
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return 3;
        if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) {
          return 4;
        }
        return 0;
      },
      body);
}

// A datagram socket at the journal's path, as journald would bind it; receives are bounded.
int bindJournalSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, linuxhost::kJournalSocketPath);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(5);
  const timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

std::string receiveDatagram(int fd) {
  std::string datagram(65536, '\0');
  const ssize_t n = ::recv(fd, datagram.data(), datagram.size(), 0);
  datagram.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return datagram;
}

// Decodes journald's native protocol: "NAME=value\n", or "NAME\n", a little-endian 64-bit length,
// the value and "\n" for values that hold a newline. Undecodable input yields no fields.
std::multimap<std::string, std::string> decodeEntry(const std::string& datagram) {
  std::multimap<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t newline = datagram.find('\n', at);
    if (newline == std::string::npos) return {};
    const std::string line = datagram.substr(at, newline - at);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      fields.emplace(line.substr(0, equals), line.substr(equals + 1));
      at = newline + 1;
      continue;
    }
    std::uint64_t length = 0;
    if (newline + 1 + sizeof length > datagram.size()) return {};
    std::memcpy(&length, datagram.data() + newline + 1, sizeof length);
    const std::size_t value = newline + 1 + sizeof length;
    if (value + length + 1 > datagram.size() || datagram[value + length] != '\n') return {};
    fields.emplace(line, datagram.substr(value, length));
    at = value + length + 1;
  }
  return fields;
}

std::map<std::string, std::string> uniqueFields(const std::string& datagram) {
  const std::multimap<std::string, std::string> all = decodeEntry(datagram);
  std::map<std::string, std::string> unique;
  // sd-journal names the program, as syslog does.
  EXPECT_EQ(all.count("SYSLOG_IDENTIFIER"), 1u);
  for (const auto& [name, value] : all) {
    if (name == "SYSLOG_IDENTIFIER") continue;
    EXPECT_TRUE(unique.emplace(name, value).second) << "field " << name << " appears twice";
  }
  return unique;
}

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
  record.message = platform::renderLogMessage(format, arguments);
  record.arguments = std::move(arguments);
  return record;
}

#define SKIP_WITHOUT_PRIVILEGE(outcome)                                           \
  if ((outcome).exitCode == forkgate_test::kNoMountPrivilege) {                   \
    GTEST_SKIP() << "creating a mount namespace needs CAP_SYS_ADMIN, which this " \
                    "process lacks";                                              \
  }

struct EntryCase {
  const char* name;
  platform::LogRecord record;
  std::map<std::string, std::string> fields;
};

// Every case goes through one child and one socket; each entry is decoded as journald would.
TEST(JournalLogSinkTest, EntriesCarryMessageLevelSubsystemCategoryFormatAndArguments) {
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

  const ChildOutcome outcome = runWithPrivateRun([&](const Reporter& reporter) {
    const int socket = bindJournalSocket();
    platform::RealtimeWallClock clock;
    linuxhost::JournalLogSink sink(clock, platform::LogLevel::debug);
    for (const EntryCase& c : cases) {
      sink.write(c.record);
      reporter.report(receiveDatagram(socket));
    }
  });
  SKIP_WITHOUT_PRIVILEGE(outcome);
  ASSERT_EQ(outcome.exitCode, 0);
  ASSERT_EQ(outcome.chunks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(uniqueFields(outcome.chunks[i]), cases[i].fields);
  }
  EXPECT_EQ(outcome.chunks[0].find("secret.example.com"), std::string::npos);
}

TEST(JournalLogSinkTest, SystemSinkIsTheJournalOnlyWhileItsSocketExists) {
  const ChildOutcome outcome = runWithPrivateRun([](const Reporter& reporter) {
    platform::RealtimeWallClock clock;
    reporter.report(sinkKind(*linuxhost::makeSystemLogSink(clock)));
    const int socket = bindJournalSocket();
    reporter.report(sinkKind(*linuxhost::makeSystemLogSink(clock)));
    ::close(socket);
  });
  SKIP_WITHOUT_PRIVILEGE(outcome);
  ASSERT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.chunks, (std::vector<std::string>{"stderr", "journal"}));
}

struct LostJournalCase {
  const char* name;
  bool socketFileRemoved;
};

TEST(JournalLogSinkTest, RecordTheJournalRefusesGoesToStandardError) {
  // journald stopped: the socket file stays with nobody behind it, or it is gone altogether.
  for (const LostJournalCase c : {LostJournalCase{"socket without a reader", false},
                                  LostJournalCase{"socket file removed", true}}) {
    SCOPED_TRACE(c.name);
    const ChildOutcome outcome = runWithPrivateRun([&](const Reporter& reporter) {
      platform::RealtimeWallClock clock;
      linuxhost::JournalLogSink sink(clock);
      ::close(bindJournalSocket());
      if (c.socketFileRemoved && ::unlink(linuxhost::kJournalSocketPath) != 0) ::_exit(7);
      int errorPipe[2];
      if (::pipe(errorPipe) != 0) ::_exit(6);
      ::dup2(errorPipe[1], STDERR_FILENO);
      sink.write(recordOf(platform::LogLevel::error, "Direct connection failed for %s -> %s",
                          {std::string("com.example.app"), std::string("example.com")}));
      ::close(errorPipe[1]);
      ::close(STDERR_FILENO);
      std::string line(4096, '\0');
      const ssize_t n = ::read(errorPipe[0], line.data(), line.size());
      line.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      reporter.report(line);
    });
    SKIP_WITHOUT_PRIVILEGE(outcome);
    ASSERT_EQ(outcome.exitCode, 0);
    ASSERT_EQ(outcome.chunks.size(), 1u);
    EXPECT_TRUE(outcome.chunks[0].ends_with(
        " error [io.veltrow.Forkgate.Extension:TransparentProxy] Direct connection failed for "
        "<private> -> <private>\n"))
        << outcome.chunks[0];
  }
}

// FORKGATE_LOG_LEVEL is how an administrator asks for debug lines (the rule-change trace).
TEST(JournalLogSinkTest, LevelIsTheOneGivenOrTheOneTheEnvironmentNames) {
  struct Case {
    const char* variable;  // nullptr: not set
    std::optional<platform::LogLevel> given;
    std::string shown;  // debug and info enabled, then what standard error got
  };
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
  const ChildOutcome outcome = runWithPrivateRun([&cases](const Reporter& reporter) {
    class EpochClock : public platform::WallClock {
     public:
      platform::Date now() override { return platform::Date::fromUnixTime(0); }
    } clock;
    for (const Case& c : cases) {
      if (c.variable) {
        ::setenv(linuxhost::kLogLevelVariable, c.variable, 1);
      } else {
        ::unsetenv(linuxhost::kLogLevelVariable);
      }
      const int captured = ::memfd_create("stderr", MFD_CLOEXEC);
      const int saved = ::dup(2);
      ::dup2(captured, 2);
      const std::unique_ptr<platform::LogSink> sink = linuxhost::makeSystemLogSink(clock, c.given);
      ::fflush(stderr);
      ::dup2(saved, 2);
      ::close(saved);
      std::string written(4096, '\0');
      written.resize(static_cast<std::size_t>(
          std::max<ssize_t>(0, ::pread(captured, written.data(), written.size(), 0))));
      ::close(captured);
      std::string shown;
      if (sink->isEnabled(platform::LogLevel::debug)) shown += "debug ";
      if (sink->isEnabled(platform::LogLevel::info)) shown += "info";
      if (!written.empty()) shown += "|" + written;
      reporter.report(shown);
    }
  });
  SKIP_WITHOUT_PRIVILEGE(outcome);
  ASSERT_EQ(outcome.exitCode, 0);
  ASSERT_EQ(outcome.chunks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcome.chunks[i], cases[i].shown)
        << (cases[i].variable ? cases[i].variable : "unset");
  }
}

TEST(JournalLogSinkTest, LevelNamesAreTheLogsOwn) {
  EXPECT_EQ(linuxhost::logLevelNamed("debug"), platform::LogLevel::debug);
  EXPECT_EQ(linuxhost::logLevelNamed("info"), platform::LogLevel::info);
  EXPECT_EQ(linuxhost::logLevelNamed("error"), platform::LogLevel::error);
  for (const char* other : {"", "DEBUG", "warning", "debug ", "7"}) {
    EXPECT_EQ(linuxhost::logLevelNamed(other), std::nullopt) << other;
  }
}

}  // namespace
