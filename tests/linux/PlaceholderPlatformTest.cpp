/*
 * Starts a PlaceholderExtensionHost with provider factories and checks what can be seen from
 * outside: which providers exist, what was logged, how they answer settings, and how a message
 * crosses the Unix socket. The fixture owns the directory, event loop and dispatcher that a host
 * borrows, and each test makes its host as a local, so the host is gone before they are. Nothing
 * is available from a host until startSystemExtensionMode has run, so each test calls it first.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/PlaceholderExtensionHost.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::Journal;

// The error expected from both providers: code and text are the same, only the domain tells them
// apart.
platform::Error notAvailable(const char* domain) {
  return platform::Error{domain, ENOTSUP, "not available on this platform yet"};
}

// Installs a capturing log sink for the lifetime of the object.
class ScopedCapturingLog {
 public:
  // The sink is process-wide and registered by address, so this object must outlive whatever logs
  // through it. Two must not overlap: the end of one leaves no sink at all, not the earlier one.
  ScopedCapturingLog() { platform::setLogSink(&sink); }
  ~ScopedCapturingLog() { platform::setLogSink(nullptr); }
  platform::CapturingLogSink sink;
};

class PlaceholderPlatformTest : public ::testing::Test {
 protected:
  // Runs an empty item on the queue and waits for it: what the queue had before has run.
  bool drain(platform::DispatchQueue& queue) {
    EventCount done;
    queue.async([&] { done.add(); });
    return done.waitFor(1);
  }

  // Declared first because the next member builds its path from it; it is also destroyed last.
  forkgate_test::TemporaryDirectory directory;
  // No test creates this file, so each start logs that no registration was read.
  linuxhost::RegistrationSource noRegistration{directory / "missing.json"};
  linuxhost::EventLoop loop;
  linuxhost::ThreadDispatcher dispatcher{2};
  std::shared_ptr<platform::DispatchQueue> queue =
      dispatcher.makeSerialQueue("placeholder", platform::DispatchQoS::utility);
};

// Adds nothing to its base: the tests only need an object for the factory to return.
class RecordingProxy : public platform::NETransparentProxyProvider {};
class RecordingFilter : public platform::NEFilterDataProvider {};

TEST_F(PlaceholderPlatformTest, ExtensionHostCreatesTheDeclaredProvidersOnceAndSaysSo) {
  // In place before the host exists, so that the registration line is captured too.
  const ScopedCapturingLog log;
  linuxhost::PlaceholderExtensionHost host(dispatcher, noRegistration, loop,
                                           directory / "provider.sock");
  int created = 0;
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [&] {
    ++created;
    return std::make_shared<RecordingProxy>();
  };
  classes.filterDataProvider = [&] {
    ++created;
    return std::make_shared<RecordingFilter>();
  };
  host.startSystemExtensionMode(classes);
  // A second start must change nothing: the shared counter stays at 2, one for each factory, and
  // the log checked below still holds just two records.
  host.startSystemExtensionMode(classes);
  EXPECT_EQ(created, 2);
  ASSERT_NE(host.transparentProxyProvider(), nullptr);
  ASSERT_NE(host.filterDataProvider(), nullptr);

  // The registration is read as the extension starts, so that its log line comes first.
  const std::vector<platform::LogRecord> all = log.sink.records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].category, "Registration");
  EXPECT_EQ(all[0].format, "No registration read from %{public}s (%{public}s); using %{public}s");
  // Drops the registration line, so records[0] is the host's own.
  const std::vector<platform::LogRecord> records(all.begin() + 1, all.end());
  EXPECT_EQ(records[0].level, platform::LogLevel::error);
  EXPECT_EQ(records[0].subsystem, "io.veltrow.Forkgate.Platform");
  EXPECT_EQ(records[0].category, "ExtensionHost");
  // Records keep the format unexpanded; the values for its placeholders are compared separately,
  // in order.
  EXPECT_EQ(records[0].format,
            "Providers created (proxy=%{bool}d filter=%{bool}d); intercepting traffic is "
            "%{public}s, so none is started");
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{true, true,
                                             std::string("not available on this platform yet")}));
}

TEST_F(PlaceholderPlatformTest, AttachedHostsAnswerSettingsWithTheError) {
  linuxhost::PlaceholderExtensionHost host(dispatcher, noRegistration, loop,
                                           directory / "provider.sock");
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return std::make_shared<RecordingProxy>(); };
  classes.filterDataProvider = [] { return std::make_shared<RecordingFilter>(); };
  {
    // Captures the lines of the start only; the sink is removed again before the settings are
    // applied.
    const ScopedCapturingLog quiet;
    host.startSystemExtensionMode(classes);
  }
  const std::shared_ptr<platform::NETransparentProxyProvider> proxy =
      host.transparentProxyProvider();
  const std::shared_ptr<platform::NEFilterDataProvider> filter = host.filterDataProvider();
  ASSERT_NE(proxy, nullptr);
  ASSERT_NE(filter, nullptr);

  // One journal per provider, so the order in which the two answers arrive does not matter.
  Journal<std::optional<platform::Error>> proxyAnswers;
  Journal<std::optional<platform::Error>> filterAnswers;
  EventCount answered;
  proxy->setTunnelNetworkSettings(
      std::make_shared<platform::NETransparentProxyNetworkSettings>("127.0.0.1"),
      [&](std::optional<platform::Error> error) {
        // Recorded before it is counted: once waitFor(2) returns, both journals are filled.
        proxyAnswers.add(error);
        answered.add();
      });
  filter->applySettings(
      std::make_shared<platform::NEFilterSettings>(std::vector<platform::NEFilterRule>{},
                                                   platform::NEFilterAction::filterData),
      [&](std::optional<platform::Error> error) {
        filterAnswers.add(error);
        answered.add();
      });
  ASSERT_TRUE(answered.waitFor(2));
  // Comparing whole vectors also shows that a provider answered once, not twice.
  EXPECT_EQ(proxyAnswers.entries(),
            std::vector<std::optional<platform::Error>>{notAvailable(platform::NEVPNErrorDomain)});
  EXPECT_EQ(filterAnswers.entries(), std::vector<std::optional<platform::Error>>{
                                         notAvailable(platform::NEFilterErrorDomain)});
}

class AnsweringProxy : public platform::NETransparentProxyProvider {
 public:
  void handleAppMessage(platform::Data message,
                        std::function<void(std::optional<platform::Data>)> completion) override {
    // Completes before returning; the prefix proves that the bytes went through the proxy and were
    // not merely echoed by the channel.
    completion(platform::dataFromString("answer to " + platform::stringFromData(message)));
  }
};

// The host application's request travels the channel to the proxy and its answer back.
TEST_F(PlaceholderPlatformTest, ExtensionHostCarriesMessagesBetweenTheChannelAndTheProxy) {
  const ScopedCapturingLog quiet;
  linuxhost::PlaceholderExtensionHost host(dispatcher, noRegistration, loop,
                                           directory / "provider.sock");
  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return std::make_shared<AnsweringProxy>(); };
  host.startSystemExtensionMode(classes);

  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = directory / "provider.sock";
  // The struct starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // No retry: the socket must already be listening when startSystemExtensionMode returns.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A missing answer fails the test after ten seconds instead of hanging it.
  const timeval timeout{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // A four-byte big-endian length, 9, then the nine bytes of "getStatus". The explicit size of 13
  // is needed because the literal begins with zero bytes, where a plain C string would end.
  const std::string request("\0\0\0\x09getStatus", 13);
  ASSERT_EQ(::send(client, request.data(), request.size(), 0), 13);
  // Kind 0, meaning data, then the length 0x13 = 19: ten bytes of "answer to " and nine of
  // "getStatus". The literal is split because the "a" of "answer" would otherwise be read as
  // another digit of the hex escape.
  const std::string expected = std::string("\0\0\0\0\x13", 5) + "answer to getStatus";
  std::string answer(expected.size(), '\0');
  // A stream may deliver the 24 bytes in pieces; MSG_WAITALL waits for them all.
  ASSERT_EQ(::recv(client, answer.data(), answer.size(), MSG_WAITALL),
            static_cast<ssize_t>(expected.size()));
  ::close(client);
  EXPECT_EQ(answer, expected);
}

TEST_F(PlaceholderPlatformTest, ExtensionHostWithNoDeclaredProvidersCreatesNone) {
  const ScopedCapturingLog log;
  linuxhost::PlaceholderExtensionHost host(dispatcher, noRegistration, loop,
                                           directory / "provider.sock");
  // With no factory set, the start still succeeds and both getters return null.
  host.startSystemExtensionMode(platform::NEProviderClasses{});
  EXPECT_EQ(host.transparentProxyProvider(), nullptr);
  EXPECT_EQ(host.filterDataProvider(), nullptr);
  const std::vector<platform::LogRecord> records = log.sink.records();
  // The registration line comes first here too, so the host's line is records[1], now with false
  // for both providers.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].arguments,
            (std::vector<platform::LogValue>{false, false,
                                             std::string("not available on this platform yet")}));
}

}  // namespace
