/*
 * Tests the forkgatectl commands that talk to the extension over its provider socket: status,
 * apps, clear-log and reload. Most tests open a ProviderMessageChannel inside the test process;
 * forkgatectl connects to it as a child process, and its request passes through AppMessageHandler
 * to RecordingTarget, whose state the test then reads back. Other tests answer with fixed bytes,
 * open no channel, or start the real extension program in a sandbox. The channel calls into
 * members of the fixture, so it has to be closed before they go. Channels share one socket path,
 * so a test closes the first before it opens a second.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/AppMessageHandler.h"
#include "ctl/CtlFixture.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "support/ExtensionSandbox.h"

namespace {

using forkgate_test::CtlFixture;
using forkgate_test::CtlResult;
using forkgate_test::kHostUid;
using forkgate_test::kOtherUid;

// What the host application's requests reach: the extension's own message handler over a
// table the test reads back.
class RecordingTarget : public forkgate::AppMessageTarget {
 public:
  // Locked like the other accessors of the table, because requests are handled through the
  // dispatcher while the test thread reads.
  std::size_t ruleCount() const override {
    std::lock_guard lock(mutex_);
    return rules_.size();
  }
  // Returns the number of rules before the change, not after: the first call gives 2 whatever the
  // new table holds. Both values change under one lock, so a reader cannot get in between the two
  // assignments.
  std::size_t replaceRulesAndDefault(const std::map<std::string, std::string>& rules,
                                     const std::string& defaultDecision) override {
    std::lock_guard lock(mutex_);
    const std::size_t before = rules_.size();
    rules_ = rules;
    default_ = defaultDecision;
    return before;
  }
  // Ignores the limit and gives a fixed list that is deliberately usable for order checks:
  // com.mail.app stands before com.example.app, so sorted output differs from the order received.
  std::vector<std::string> newestActivityBundleIds(std::size_t) const override {
    return {"com.mail.app", "com.example.app"};
  }
  // Counts the calls instead of clearing anything, so a test can tell how many requests arrived.
  void clearActivityLog() override {
    std::lock_guard lock(mutex_);
    ++clears_;
  }

  // Returns a copy made under the lock, so the caller can compare it while another request changes
  // the table.
  std::map<std::string, std::string> rules() const {
    std::lock_guard lock(mutex_);
    return rules_;
  }
  std::string defaultDecision() const {
    std::lock_guard lock(mutex_);
    return default_;
  }
  int clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
  }

 private:
  // Mutable because the const accessors lock it too.
  mutable std::mutex mutex_;
  // Two rules from the start: status has something to count before a reload, and a refused reload
  // can be seen to have left them in place.
  std::map<std::string, std::string> rules_{{"com.a.b", "vpn"}, {"com.c.d", "direct"}};
  std::string default_ = "vpn";
  int clears_ = 0;
};

// Adds a channel served from the test process to the fixture's files and environment. A test picks
// its behaviour by opening it with the real message handler or with a fixed answer.
class MessageCommandsTest : public CtlFixture {
 protected:
  // The base comes first, since it fills the environment from which openChannel takes the socket
  // path.
  void SetUp() override {
    CtlFixture::SetUp();
    platform::setLogSink(&log);
  }
  // The channel goes first, while the handler and dispatcher it was given still exist. The sink is
  // a plain pointer to a member, so it is withdrawn before that member is destroyed.
  void TearDown() override {
    channel.reset();
    platform::setLogSink(nullptr);
    CtlFixture::TearDown();
  }

  // The channel as the extension host opens it, for root and the host user "daemon".
  void openChannel(linuxhost::ProviderMessageChannel::Handler handler,
                   linuxhost::ProviderMessageChannelOptions options = {}) {
    // Set here over whatever the caller passed, so that the channel listens where forkgatectl is
    // told to look.
    options.socketPath = environment["FORKGATE_PROVIDER_SOCKET"];
    auto opened = linuxhost::ProviderMessageChannel::open(
        loop, dispatcher.globalQueue(platform::DispatchQoS::defaultQoS), [] { return kHostUid; },
        std::move(handler), options);
    // A failed assertion in a helper ends the helper only; the test body goes on with an empty
    // channel.
    ASSERT_TRUE(opened) << opened.error().localizedDescription;
    channel = std::move(*opened);
  }

  // The handler captures this fixture and runs for each request, so handler and target must
  // outlive the channel.
  void openWithExtensionHandler(linuxhost::ProviderMessageChannelOptions options = {}) {
    openChannel(
        [this](platform::Data request, std::function<void(std::optional<platform::Data>)> answer) {
          handler.handleAppMessage(request, answer);
        },
        options);
  }

  // A channel whose every answer is these bytes, or no data.
  void openAnswering(std::optional<std::string> bytes) {
    // The bytes are captured by value, because the channel calls the function after openAnswering
    // has returned. An empty optional becomes an answer without data, which is not the same as an
    // answer of zero bytes.
    openChannel([bytes](platform::Data, std::function<void(std::optional<platform::Data>)> answer) {
      answer(bytes ? std::optional<platform::Data>(platform::dataFromString(*bytes))
                   : std::nullopt);
    });
  }

  platform::CapturingLogSink log;
  linuxhost::ThreadDispatcher dispatcher{2};
  // Declared before the handler, which is built with a reference to it; members are constructed in
  // the order of declaration.
  RecordingTarget target;
  const platform::Logger logger{"io.veltrow.Forkgate.Extension", "TransparentProxy"};
  forkgate::AppMessageHandler handler{logger, target};
  // Declared last, so it is destroyed before the members it uses even if TearDown did not reset
  // it.
  std::unique_ptr<linuxhost::ProviderMessageChannel> channel;
};

// Each command is run as text and as JSON against the same target. The rule count of 2 is the size
// of the table RecordingTarget starts with.
TEST_F(MessageCommandsTest, EachRequestPrintsTheDecodedAnswer) {
  openWithExtensionHandler();
  EXPECT_EQ(ctl({"status"}), (CtlResult{0, "extension  active\nrules      2\n", ""}));
  EXPECT_EQ(ctl({"status", "--json"}), (CtlResult{0, "{\"isActive\":true,\"ruleCount\":2}\n", ""}));
  // The text form is sorted by name, while the JSON form below keeps the order in which the target
  // gave the names.
  EXPECT_EQ(ctl({"apps"}), (CtlResult{0, "com.example.app\ncom.mail.app\n", ""}));
  EXPECT_EQ(ctl({"apps", "--json"}),
            (CtlResult{0, "{\"bundleIds\":[\"com.mail.app\",\"com.example.app\"]}\n", ""}));
  EXPECT_EQ(ctl({"clear-log"}), (CtlResult{0, "activity log cleared\n", ""}));
  EXPECT_EQ(ctl({"clear-log", "--json"}), (CtlResult{0, "{\"success\":{}}\n", ""}));
  // Two clear-log runs, one for each output form, must have reached the target once each.
  EXPECT_EQ(target.clears(), 2);
  // Any user may read: the channel, not forkgatectl, decides who is served.
  EXPECT_EQ(ctl({"status"}, kHostUid), (CtlResult{0, "extension  active\nrules      2\n", ""}));
}

// Only rules and default travel with a reload: the file's blockedApps has no counterpart in what
// the target receives.
TEST_F(MessageCommandsTest, ReloadSendsTheRulesFileRulesAndDefault) {
  openWithExtensionHandler();
  writeRules(R"({"rules": {"com.example.app": "direct", "com.mail.app": "block"},
                 "defaultAction": "direct", "blockedApps": ["com.x.y"]})");
  EXPECT_EQ(ctl({"reload"}), (CtlResult{0, "reloaded 2 rules, default direct\n", ""}));
  EXPECT_EQ(target.rules(), (std::map<std::string, std::string>{{"com.example.app", "direct"},
                                                                {"com.mail.app", "block"}}));
  EXPECT_EQ(target.defaultDecision(), "direct");

  // Without a default in the file the extension's design default goes along.
  writeRules(R"({"rules": {}})");
  // The reload before this one left direct in the target, so vpn here shows that a default was
  // really sent and the old one not kept.
  EXPECT_EQ(ctl({"reload"}), (CtlResult{0, "reloaded 0 rules, default vpn\n", ""}));
  EXPECT_EQ(target.rules(), (std::map<std::string, std::string>{}));
  EXPECT_EQ(target.defaultDecision(), "vpn");

  // With the file gone there is nothing to send. The run ends with code 3 instead of sending an
  // empty table.
  std::filesystem::remove(rulesPath());
  EXPECT_EQ(
      ctl({"reload"}),
      (CtlResult{3, "", "forkgatectl: rules file " + rulesPath() + ": there is none to reload\n"}));
  writeRules("[]");
  EXPECT_EQ(ctl({"reload"}).exitCode, 3);
  // Neither failed reload changed the target, which still holds the default of the last good one.
  EXPECT_EQ(target.defaultDecision(), "vpn");
}

// Three unusable answers, all with exit code 1 but each with its own message: an error object, no
// data at all, and JSON of the wrong shape.
TEST_F(MessageCommandsTest, AnErrorAnswerOrNoAnswerIsAFailure) {
  openAnswering(
      R"({"error":{"_0":"The data couldn't be read because it isn't in the correct format."}})");
  // The message must not depend on which request was sent.
  for (const char* command : {"status", "apps", "clear-log"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ctl({command}),
              (CtlResult{1, "",
                         "forkgatectl: the extension answered: The data couldn't be read because "
                         "it isn't in the correct format.\n"}));
  }
  // Closed first, as the next channel listens on the same socket path.
  channel.reset();
  openAnswering(std::nullopt);
  EXPECT_EQ(ctl({"status"}),
            (CtlResult{1, "", "forkgatectl: the extension had no answer to this request\n"}));
  channel.reset();
  // Well-formed JSON, but isActive is text instead of a boolean and ruleCount is missing.
  openAnswering("{\"isActive\":\"yes\"}");
  const CtlResult unreadable = ctl({"status"});
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_EQ(unreadable.err.rfind("forkgatectl: the extension's answer cannot be read: ", 0), 0u)
      << unreadable.err;
}

// Code 6 means that the channel was reached and turned the request down, here once for the user
// and once for the size.
TEST_F(MessageCommandsTest, RefusalsByTheChannelAreReportedAsSuch) {
  linuxhost::ProviderMessageChannelOptions options;
  // Large enough for a request such as {"type":"getStatus"}, which is 20 bytes, and too small for
  // the reload below.
  options.maximumRequestBytes = 64;
  openWithExtensionHandler(options);
  const CtlResult other = ctl({"status"}, kOtherUid);
  EXPECT_EQ(other.exitCode, 6);
  EXPECT_EQ(other.err.rfind("forkgatectl: the extension refused the request: ", 0), 0u)
      << other.err;

  std::string rules = R"({"rules": {)";
  // Ten identifiers of 16 characters make 160 bytes before any quotes or decisions, well over the
  // limit of 64.
  for (int index = 0; index < 10; ++index) {
    rules += (index ? "," : "") + std::string("\"com.example.app") + std::to_string(index) +
             "\": \"direct\"";
  }
  writeRules(rules + "}}");
  const CtlResult large = ctl({"reload"});
  EXPECT_EQ(large.exitCode, 6) << large.err;
  EXPECT_EQ(large.err.rfind("forkgatectl: the extension refused the request: ", 0), 0u)
      << large.err;
  // A reload that got through would have left ten rules; the starting two show that the target was
  // not touched.
  EXPECT_EQ(target.rules().size(), 2u);
}

// Speaks the channel's protocol by hand for the first client, because a forkgatectl run would end
// and free its place.
TEST_F(MessageCommandsTest, AChannelServingItsMostClientsRefusesOneMore) {
  linuxhost::ProviderMessageChannelOptions options;
  options.maximumClients = 1;
  openWithExtensionHandler(options);
  // The one client the channel serves: answered once, so it is surely counted, then kept open.
  const int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so that the path stays terminated: the copy below leaves the last byte alone.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = environment["FORKGATE_PROVIDER_SOCKET"];
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = R"({"type":"getStatus"})";
  // A request is preceded by its length in four bytes, highest first: 0, 0, 0, 20 for this one.
  // Only the last byte is filled in, which is enough for a text this short.
  std::string frame = {0, 0, 0, static_cast<char>(request.size())};
  frame += request;
  ASSERT_EQ(::send(held, frame.data(), frame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size()));
  char header[5];
  // MSG_WAITALL waits for all five bytes, so forkgatectl is started only after the channel has
  // begun to answer the held client.
  ASSERT_EQ(::recv(held, header, sizeof header, MSG_WAITALL), 5);

  // The held connection takes the only place. The channel is there and says no, hence code 6 and
  // not the 7 of an unreachable one.
  const CtlResult busy = ctl({"status"});
  EXPECT_EQ(busy.exitCode, 6);
  EXPECT_EQ(busy.err.rfind("forkgatectl: the extension refused the request: ", 0), 0u) << busy.err;
  ::close(held);
}

// No channel was opened, so the socket file does not exist and connecting fails with that system
// error. Code 7 keeps this apart from a refusal.
TEST_F(MessageCommandsTest, NoChannelMeansTheExtensionIsUnreachable) {
  for (const char* command : {"status", "apps", "clear-log"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(ctl({command}),
              (CtlResult{7, "",
                         "forkgatectl: cannot reach the extension at " +
                             environment["FORKGATE_PROVIDER_SOCKET"] +
                             ": No such file or directory (is forkgate-extension running?)\n"}));
  }
}

// The extension program itself, in a sandbox whose /etc/forkgate, /var/lib, /run and /tmp are
// folders of the test: its registration comes from there, its channel and files appear there,
// never in the machine's.
class ExtensionProcess {
 public:
  // Starts the program and returns once its socket file appears or the wait runs out. Failure is
  // not reported here: the caller has to check that socketPath() exists.
  explicit ExtensionProcess(const std::string& root)
      : sandbox_(root, R"({"hostUser": "root"})", true) {
    // pid_ stays -1, so the destructor has nothing to end.
    if (!sandbox_.ready()) return;
    // Made before the fork: the child of a process with threads allocates nothing.
    const std::string logPath = root + "/extension.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Without the journal (under the new /run) the extension logs to standard error.
      const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      // The log is opened before this call, while its path still leads to the machine's folder;
      // inside, /tmp is another one. Exit code 126 stands for a sandbox that could not be entered,
      // 127 for a program that could not be started.
      if (!sandbox_.enter()) ::_exit(126);
      ::execl(FORKGATE_EXTENSION_PATH, "forkgate-extension", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {  // bounded: ten seconds at most
      if (std::filesystem::exists(socketPath())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ExtensionProcess() {
    // The guard matters: kill with pid -1 would signal every process the test may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same process a second time.
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  // The path as seen from outside the sandbox, where the test and forkgatectl run.
  std::string socketPath() const { return sandbox_.run("forkgate/provider.sock"); }
  // The registration names no shared-files directory: the extension keeps its files in
  // /var/lib/forkgate/shared.
  std::string sharedFilesDirectory() const { return sandbox_.varLib("forkgate/shared"); }
  std::string activityLogPath() const {
    return sharedFilesDirectory() + "/io.veltrow.Forkgate.activitylog.json";
  }

 private:
  forkgate_test::ExtensionSandbox sandbox_;
  pid_t pid_ = -1;
};

// The whole path with the real program: reload, status, apps and clear-log against its own channel
// instead of RecordingTarget.
TEST_F(MessageCommandsTest, TheExtensionProgramAnswersThroughItsChannel) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  ExtensionProcess extension(directory / "extension");
  ASSERT_TRUE(std::filesystem::exists(extension.socketPath()))
      << "forkgate-extension opened no channel";
  // Replaces the fixture's socket path, at which nothing listens in this test.
  environment["FORKGATE_PROVIDER_SOCKET"] = extension.socketPath();
  writeRules(R"({"rules": {"com.example.app": "direct", "com.mail.app": "vpn"}})");

  // The file names no default, so vpn is sent.
  EXPECT_EQ(ctl({"reload"}), (CtlResult{0, "reloaded 2 rules, default vpn\n", ""}));
  EXPECT_EQ(ctl({"status"}), (CtlResult{0, "extension  active\nrules      2\n", ""}));
  EXPECT_EQ(ctl({"apps"}), (CtlResult{0, "No recently active applications.\n", ""}));
  // The clear removes the log file where the extension keeps it: in the sandbox's
  // /var/lib/forkgate/shared, never in the machine's.
  std::filesystem::create_directories(extension.sharedFilesDirectory());
  // The file has to exist before the clear, or its absence afterwards would prove nothing.
  ASSERT_TRUE(forkgate_test::writeBytes(extension.activityLogPath(), R"({"entries":[]})"));
  EXPECT_EQ(ctl({"clear-log"}), (CtlResult{0, "activity log cleared\n", ""}));
  EXPECT_FALSE(std::filesystem::exists(extension.activityLogPath()));
  // Its channel serves root and its host user, root without a registration: others are refused.
  EXPECT_EQ(ctl({"status"}, kOtherUid).exitCode, 6);
}

}  // namespace
