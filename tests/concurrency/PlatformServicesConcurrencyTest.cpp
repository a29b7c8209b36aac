#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ThreadsStartingTogether.h"
#include "Watchdog.h"
#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/JournalLogSink.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "platform/RealtimeWallClock.h"
#include "support/CapturedStandardError.h"
#include "support/JournalPeer.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

// Sends one request and reads its answer on a blocking socket; empty on any failure.
std::string exchange(int fd, const std::string& request) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(request.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(length >> shift));
  frame += request;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    return "";
  }
  std::string header(5, '\0');
  if (::recv(fd, header.data(), header.size(), MSG_WAITALL) != 5 || header[0] != 0) return "";
  std::uint32_t answerLength = 0;
  for (int i = 1; i < 5; ++i)
    answerLength = (answerLength << 8) | static_cast<std::uint8_t>(header[i]);
  std::string answer(answerLength, '\0');
  if (answerLength > 0 &&
      ::recv(fd, answer.data(), answer.size(), MSG_WAITALL) != static_cast<ssize_t>(answerLength)) {
    return "";
  }
  return answer;
}

// Clients on many threads, each with requests in flight, while the handler answers from worker
// threads: every client gets exactly its own answers, in its order.
TEST(PlatformServicesConcurrencyTest, ChannelAnswersManyClientsAtOnceEachInItsOrder) {
  platform::CapturingLogSink log;
  platform::setLogSink(&log);
  const forkgate_test::TemporaryDirectory directory;
  const std::string path = directory / "provider.sock";
  {
    linuxhost::EventLoop loop;
    linuxhost::ThreadDispatcher dispatcher(4);
    linuxhost::ProviderMessageChannelOptions options;
    options.socketPath = path;
    auto channel = linuxhost::ProviderMessageChannel::open(
        loop, dispatcher.globalQueue(platform::DispatchQoS::defaultQoS), [] { return 0u; },
        [](platform::Data request, std::function<void(std::optional<platform::Data>)> answer) {
          answer(platform::dataFromString("re:" + platform::stringFromData(request)));
        },
        options);
    ASSERT_TRUE(channel);
    std::atomic<int> mismatches{0};
    std::vector<std::function<void()>> clients;
    for (int c = 0; c < 8; ++c) {
      clients.push_back([&, c] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
          ++mismatches;
        } else {
          for (int r = 0; r < 50; ++r) {
            const std::string request = std::to_string(c) + "/" + std::to_string(r);
            if (exchange(fd, request) != "re:" + request) ++mismatches;
          }
        }
        ::close(fd);
      });
    }
    forkgate_test::runTogether(clients);
    EXPECT_EQ(mismatches.load(), 0);
  }
  platform::setLogSink(nullptr);
}

// Observers come and go on several threads while posts arrive; once removeObserver has returned
// its callback never runs again. Without a bus the center delivers within the process.
TEST(PlatformServicesConcurrencyTest, NotificationObserversComeAndGoWhilePostsArrive) {
  platform::CapturingLogSink log;
  platform::setLogSink(&log);
  const forkgate_test::TemporaryDirectory directory;
  {
    linuxhost::EventLoop loop;
    linuxhost::DBusNotificationCenter center(loop, "unix:path=" + (directory / "no-bus"));
    std::atomic<int> callsAfterRemoval{0};
    std::vector<std::function<void()>> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto removed = std::make_shared<std::atomic<bool>>(false);
          const auto id = center.addObserver("io.veltrow.Forkgate.rulesChanged", [&, removed] {
            if (removed->load()) ++callsAfterRemoval;
          });
          center.postNotification("io.veltrow.Forkgate.rulesChanged");
          center.removeObserver(id);
          removed->store(true);
        }
      });
    }
    forkgate_test::runTogether(tasks);
    center.stop();
    EXPECT_EQ(callsAfterRemoval.load(), 0);
  }
  platform::setLogSink(nullptr);
}

platform::LogRecord writerLine(std::int64_t writer, std::int64_t line) {
  platform::LogRecord record;
  record.subsystem = "io.veltrow.Forkgate.Extension";
  record.category = "TransparentProxy";
  record.format = "TCP flow: writer %ld, line %ld";
  record.arguments = {writer, line};
  record.message = platform::renderLogMessage(record.format, record.arguments);
  return record;
}

// Writers on many threads while the journal reads more slowly than they log, so that lines are
// held, sent and counted at once: each writer's lines arrive in its order, and every line either
// arrives or is in a count of lost ones.
TEST(PlatformServicesConcurrencyTest, JournalSinkKeepsEachWritersOrderAndAccountsForEveryLine) {
  constexpr std::int64_t kWriters = 8;
  constexpr std::int64_t kLinesEach = 2000;
  const forkgate_test::Watchdog watchdog(std::chrono::seconds(120));
  const forkgate_test::TemporaryDirectory directory;
  const std::string path = directory / "journal.socket";
  const int journal = forkgate_test::bindJournalSocket(path);
  ASSERT_GE(journal, 0);
  platform::RealtimeWallClock clock;
  // Closing lines written after the first that arrived may still be held when the sink goes,
  // which then writes them here; no other line may come here.
  std::optional<forkgate_test::CapturedStandardError> leftOver(std::in_place);
  auto sink = std::make_unique<linuxhost::JournalLogSink>(clock, platform::LogLevel::info, path);
  // Lines of a writer past the last one close the run: the first that arrives comes after
  // everything logged before it, and those before it were lost and counted.
  const std::string closingPrefix = "TCP flow: writer " + std::to_string(kWriters) + ", line ";
  const auto isClosingLine = [&closingPrefix](const std::string& message) {
    return message.starts_with(closingPrefix);
  };

  std::vector<std::string> messages;
  std::atomic<bool> closed{false};
  std::thread reader([&] {
    for (;;) {
      const std::multimap<std::string, std::string> fields =
          forkgate_test::decodeJournalEntry(forkgate_test::receiveJournalEntry(journal).bytes);
      const auto message = fields.find("MESSAGE");
      if (message == fields.end()) return;  // the bounded receive gave up
      messages.push_back(message->second);
      if (isClosingLine(message->second)) break;
    }
    closed = true;
  });
  std::vector<std::function<void()>> writers;
  for (std::int64_t writer = 0; writer < kWriters; ++writer) {
    writers.push_back([&sink, writer] {
      for (std::int64_t line = 0; line < kLinesEach; ++line) sink->write(writerLine(writer, line));
    });
  }
  forkgate_test::runTogether(writers);
  std::int64_t closingLines = 0;
  EXPECT_TRUE(forkgate_test::waitUntil([&] {
    sink->write(writerLine(kWriters, closingLines++));
    return closed.load();
  }));
  reader.join();
  sink.reset();
  ::close(journal);
  const std::string standardError = leftOver->text();
  leftOver.reset();

  ASSERT_FALSE(messages.empty());
  ASSERT_TRUE(isClosingLine(messages.back())) << messages.back();
  const std::int64_t firstClosingLine = std::stoll(messages.back().substr(closingPrefix.size()));
  messages.pop_back();
  const std::string countPrefix = "Journal was not reading: ";
  std::vector<std::int64_t> lastLine(kWriters, -1);
  std::int64_t arrived = 0;
  std::int64_t lost = 0;
  std::vector<std::string> outOfOrder;
  for (const std::string& message : messages) {
    if (message.starts_with(countPrefix)) {
      lost += std::stoll(message.substr(countPrefix.size()));
      continue;
    }
    std::int64_t writer = -1;
    std::int64_t line = -1;
    if (std::sscanf(message.c_str(), "TCP flow: writer %ld, line %ld", &writer, &line) != 2 ||
        writer < 0 || writer >= kWriters || line <= lastLine[static_cast<std::size_t>(writer)]) {
      outOfOrder.push_back(message);
      continue;
    }
    lastLine[static_cast<std::size_t>(writer)] = line;
    ++arrived;
  }
  EXPECT_EQ(outOfOrder, std::vector<std::string>{});
  EXPECT_EQ(arrived + lost, kWriters * kLinesEach + firstClosingLine)
      << arrived << " arrived, " << lost << " lost";
  std::size_t at = 0;
  for (std::size_t end; (end = standardError.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = standardError.substr(at, end - at);
    EXPECT_NE(line.find("] " + closingPrefix), std::string::npos) << line;
  }
}

}  // namespace
