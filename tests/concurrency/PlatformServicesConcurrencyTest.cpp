#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ThreadsStartingTogether.h"
#include "forkgate_linux/DBusNotificationCenter.h"
#include "forkgate_linux/EventLoop.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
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

}  // namespace
