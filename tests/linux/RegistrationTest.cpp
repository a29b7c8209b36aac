/*
 * Checks how the JSON registration decides who the host user is, what configuration the proxy gets
 * and where shared files live. The tests go from the inside out: text through parseRegistration, a
 * file through readRegistration with its ownership and mode checks, then the source that reads
 * once, the VPN preferences and a whole LinuxSystem built on such a file. Bad text is an error
 * from the parser, while a bad file gives the default Registration and one log line. Cases that
 * give files away need root and are skipped without it; the users daemon (uid 1) and nobody
 * (65534) must exist.
 */
#include "forkgate_linux/Registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "forkgate_linux/LinuxSystem.h"
#include "forkgate_linux/RegisteredVpnPreferences.h"
#include "forkgate_linux/ThreadDispatcher.h"
#include "platform/Log.h"
#include "platform/NETransparentProxyProvider.h"
#include "support/LogLine.h"
#include "support/NetworkNamespace.h"
#include "support/Synchronization.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::EventCount;
using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;
using platform::PlistArray;
using platform::PlistDictionary;
using platform::PlistValue;

// How the log describes a default Registration; the read tests expect it as the last argument of
// each fallback line.
const char* const kDefaults = "host user root, no provider configuration, no VPN configurations";

// Tells which piece of a registration differs, since plist values do not print.
void expectSameRegistration(const linuxhost::Registration& actual,
                            const linuxhost::Registration& expected) {
  EXPECT_EQ(actual.hostUser, expected.hostUser);
  EXPECT_TRUE(actual.providerConfiguration == expected.providerConfiguration)
      << "provider configurations differ";
  EXPECT_EQ(actual.sharedFilesDirectory, expected.sharedFilesDirectory);
  EXPECT_EQ(actual.holdFlowsWithoutExtension, expected.holdFlowsWithoutExtension);
  // The ASSERT leaves only this helper, not the calling test; it keeps the loop below from
  // indexing past the shorter list.
  ASSERT_EQ(actual.vpnConfigurations.size(), expected.vpnConfigurations.size());
  for (std::size_t i = 0; i < actual.vpnConfigurations.size(); ++i) {
    EXPECT_EQ(actual.vpnConfigurations[i].providerBundleIdentifier,
              expected.vpnConfigurations[i].providerBundleIdentifier);
    EXPECT_TRUE(actual.vpnConfigurations[i].providerConfiguration ==
                expected.vpnConfigurations[i].providerConfiguration)
        << "VPN configuration " << i << " differs";
  }
}

// The values cover cases that are easily confused: false against absent, integers against 1.5, an
// empty object against none. The unknown member must not fail the parse.
TEST(RegistrationParseTest, EveryMemberIsDecodedIntoItsPlatformForm) {
  const platform::Expected<linuxhost::Registration> parsed = linuxhost::parseRegistration(R"({
    "hostUser": "daemon",
    "providerConfiguration": {
      "rules": {"com.example.app": "direct"},
      "vpnConnected": false,
      "blockedApps": ["com.example.blocked", 7, -2, 1.5, {"nested": true}]
    },
    "vpnConfigurations": [
      {"providerBundleIdentifier": "com.wireguard.macos.network-extension"},
      {"providerConfiguration": {}},
      {}
    ],
    "sharedFilesDirectory": "/var/lib/forkgate/shared",
    "holdFlowsWithoutExtension": true,
    "comment": "members the system does not know are left alone"
  })");
  ASSERT_TRUE(parsed) << parsed.error().localizedDescription;
  linuxhost::Registration expected;
  // The name becomes the user's uid and gid as well, taken from the system's user database.
  expected.hostUser = linuxhost::HostUser{"daemon", 1, 1};
  // Whole numbers, negative ones too, are expected as std::int64_t and 1.5 as a double.
  expected.providerConfiguration = PlistDictionary{
      {"rules", PlistDictionary{{"com.example.app", "direct"}}},
      {"vpnConnected", false},
      {"blockedApps", PlistArray{"com.example.blocked", std::int64_t{7}, std::int64_t{-2}, 1.5,
                                 PlistDictionary{{"nested", true}}}},
  };
  // An entry may leave out either member: the second has an empty dictionary and the third none at
  // all, and the two must not be confused.
  expected.vpnConfigurations = {
      {"com.wireguard.macos.network-extension", std::nullopt},
      {std::nullopt, PlistDictionary{}},
      {std::nullopt, std::nullopt},
  };
  expected.sharedFilesDirectory = "/var/lib/forkgate/shared";
  expected.holdFlowsWithoutExtension = true;
  expectSameRegistration(*parsed, expected);
}

TEST(RegistrationParseTest, HostUserIsFoundByNameOrUid) {
  const platform::Expected<linuxhost::Registration> byUid =
      linuxhost::parseRegistration(R"({"hostUser": 65534})");
  ASSERT_TRUE(byUid) << byUid.error().localizedDescription;
  // A uid is looked up back to its name and group. This holds on systems where 65534 is nobody
  // with group 65534.
  EXPECT_EQ(byUid->hostUser, (linuxhost::HostUser{"nobody", 65534, 65534}));
  const platform::Expected<linuxhost::Registration> empty = linuxhost::parseRegistration("{}");
  ASSERT_TRUE(empty);
  expectSameRegistration(*empty, linuxhost::Registration{});
}

// One bad document and the exact text of its error. The name becomes part of the test's name, so
// it must be unique and made of letters, digits or underscores.
struct RefusedCase {
  const char* name;
  const char* json;
  const char* description;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside RefusedCase; without
// it the struct would print as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RegistrationRefusalTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RegistrationRefusalTest, DescribesTheFirstThingWrong) {
  const platform::Expected<linuxhost::Registration> parsed =
      linuxhost::parseRegistration(GetParam().json);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().localizedDescription, GetParam().description);
}

// The errors give the place as a path, with dots for members and zero-based indexes in brackets:
// in [{}, "x"] the second entry is bad, hence vpnConfigurations[1]. 18446744073709551615 is 2^64 -
// 1, past the std::int64_t maximum of 2^63 - 1. The unknown users rely on no-such-user-here and
// uid 3999999 being absent from the machine.
INSTANTIATE_TEST_SUITE_P(
    Documents, RegistrationRefusalTest,
    testing::Values(
        RefusedCase{"empty", "", "not JSON"},
        RefusedCase{"truncated", R"({"hostUser": )", "not JSON"},
        RefusedCase{"array", "[]", "not a JSON object"},
        RefusedCase{"unknownUser", R"({"hostUser": "no-such-user-here"})",
                    "hostUser \"no-such-user-here\" is not a user of this system"},
        RefusedCase{"unknownUid", R"({"hostUser": 3999999})",
                    "hostUser 3999999 is not a user of this system"},
        RefusedCase{"negativeUid", R"({"hostUser": -1})",
                    "hostUser is neither a user name nor a uid"},
        RefusedCase{"userAsList", R"({"hostUser": ["root"]})",
                    "hostUser is neither a user name nor a uid"},
        RefusedCase{"configurationAsText", R"({"providerConfiguration": "rules"})",
                    "providerConfiguration is not an object"},
        RefusedCase{"nullInConfiguration", R"({"providerConfiguration": {"rules": {"a": null}}})",
                    "providerConfiguration.rules.a is null, which a configuration cannot hold"},
        RefusedCase{"hugeInteger", R"({"providerConfiguration": {"n": [18446744073709551615]}})",
                    "providerConfiguration.n[0] is too large an integer"},
        RefusedCase{"vpnListAsObject", R"({"vpnConfigurations": {}})",
                    "vpnConfigurations is not an array"},
        RefusedCase{"vpnEntryAsText", R"({"vpnConfigurations": [{}, "x"]})",
                    "vpnConfigurations[1] is not an object"},
        RefusedCase{"vpnIdentifierAsNumber",
                    R"({"vpnConfigurations": [{"providerBundleIdentifier": 1}]})",
                    "vpnConfigurations[0].providerBundleIdentifier is not text"},
        RefusedCase{"vpnConfigurationWithNull",
                    R"({"vpnConfigurations": [{"providerConfiguration": {"k": [null]}}]})",
                    "vpnConfigurations[0].providerConfiguration.k[0] is null, which a "
                    "configuration cannot hold"},
        RefusedCase{"holdFlowsWithoutExtensionNotABoolean", R"({"holdFlowsWithoutExtension": 1})",
                    "holdFlowsWithoutExtension is not a boolean"},
        RefusedCase{"relativeSharedFilesDirectory", R"({"sharedFilesDirectory": "forkgate"})",
                    "sharedFilesDirectory is not an absolute path"},
        RefusedCase{"sharedFilesDirectoryAsNumber", R"({"sharedFilesDirectory": 1})",
                    "sharedFilesDirectory is not an absolute path"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Reads of the file: only a root-owned file no one else may change decides the host user.
class RegistrationReadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory.path().empty());
    platform::setLogSink(&log);
  }
  // The sink is a member of the fixture, so it has to be unset before the log is destroyed;
  // otherwise later log lines would go to a dead object.
  void TearDown() override { platform::setLogSink(nullptr); }

  // Sets the mode explicitly, as the umask could otherwise take bits away, such as the group write
  // bit of 0664. The checks are EXPECTs because an ASSERT cannot be used in a function that
  // returns a value.
  std::string writeRegistration(const std::string& json, mode_t mode = 0644) {
    const std::string path = directory / "registration.json";
    EXPECT_TRUE(writeBytes(path, json));
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // The one line a read logs, at error level, for a registration not used.
  void expectRefusal(const std::string& path, const std::string& reason,
                     const char* format =
                         "Registration %{public}s not used (%{public}s); using "
                         "%{public}s") {
    // Taking the records empties the log, so a test can call this after each read and see that
    // read's line alone.
    const std::vector<platform::LogRecord> records = log.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, platform::LogLevel::error);
    EXPECT_EQ(records[0].subsystem, "io.veltrow.Forkgate.Platform");
    EXPECT_EQ(records[0].category, "Registration");
    EXPECT_EQ(records[0].format, format);
    EXPECT_EQ(records[0].arguments,
              (std::vector<platform::LogValue>{path, reason, std::string(kDefaults)}));
  }

  TemporaryDirectory directory;
  platform::CapturingLogSink log;
};

TEST_F(RegistrationReadTest, ValidFileIsUsedAndSummarised) {
  const std::string path = writeRegistration(
      R"({"hostUser": "daemon", "providerConfiguration": {"defaultAction": "direct"},
          "vpnConfigurations": [{}, {}]})");
  const linuxhost::Registration registration = linuxhost::readRegistration(path);
  EXPECT_EQ(registration.hostUser, (linuxhost::HostUser{"daemon", 1, 1}));
  EXPECT_TRUE(registration.providerConfiguration ==
              (PlistDictionary{{"defaultAction", PlistValue("direct")}}));
  // Empty entries count too: two of them give two configurations, in the registration and in the
  // logged total.
  EXPECT_EQ(registration.vpnConfigurations.size(), 2u);
  const std::vector<platform::LogRecord> records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::LogLevel::info);
  EXPECT_EQ(records[0].format,
            "Registration %{public}s: host user %{public}s (uid %ld), provider configuration "
            "%{bool}d, %ld VPN configurations");
  EXPECT_EQ(records[0].arguments,
            (std::vector<platform::LogValue>{path, std::string("daemon"), std::int64_t{1}, true,
                                             std::int64_t{2}}));
}

TEST_F(RegistrationReadTest, MissingOrLinkedFileGivesTheDefaults) {
  // No file is a machine without a host application, not a fault: said once, at info level.
  const std::string missing = directory / "missing.json";
  expectSameRegistration(linuxhost::readRegistration(missing), linuxhost::Registration{});
  const std::vector<platform::LogRecord> records = log.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "io.veltrow.Forkgate.Platform");
  EXPECT_EQ(forkgate_test::logLineOf(records[0]),
            (forkgate_test::LogLine{
                "Registration",
                platform::LogLevel::info,
                "No registration at %{public}s; using %{public}s: only root may change the rules "
                "or ask the extension, and the rules come from the shared rules file alone",
                {missing, std::string(kDefaults)}}));

  // The link's target is a good file, so nothing but the link itself can be the reason to refuse
  // it. ELOOP is what open gives for a final symbolic link under O_NOFOLLOW, and the format
  // differs since no content was read at all.
  const std::string target = writeRegistration(R"({"hostUser": "daemon"})");
  const std::string link = directory / "linked.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  expectSameRegistration(linuxhost::readRegistration(link), linuxhost::Registration{});
  expectRefusal(link, platform::posixError(ELOOP).localizedDescription,
                "No registration read from %{public}s (%{public}s); using %{public}s");
}

TEST_F(RegistrationReadTest, BadOrUntrustedFileGivesTheDefaults) {
  // hostUser is good here and is dropped all the same: one bad member gives up the whole document,
  // so no half of it is used.
  std::string path = writeRegistration(R"({"hostUser": "daemon", "vpnConfigurations": 3})");
  expectSameRegistration(linuxhost::readRegistration(path), linuxhost::Registration{});
  expectRefusal(path, "vpnConfigurations is not an array");

  // A document that is good in itself, now with mode 0664: the group's write bit is enough to
  // refuse it.
  path = writeRegistration(R"({"hostUser": "daemon"})", 0664);
  expectSameRegistration(linuxhost::readRegistration(path), linuxhost::Registration{});
  expectRefusal(path, "writable by group or others");

  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  // Writing again with 0644 undoes the mode of the last case, leaving the owner as the one thing
  // wrong.
  path = writeRegistration(R"({"hostUser": "daemon"})");
  ASSERT_EQ(::chown(path.c_str(), 1, 1), 0);
  expectSameRegistration(linuxhost::readRegistration(path), linuxhost::Registration{});
  expectRefusal(path, "owned by uid 1, not root");

  // Owner and mode are fine here; the type is what is refused.
  ASSERT_EQ(::mkdir((directory / "directory.json").c_str(), 0755), 0);
  expectSameRegistration(linuxhost::readRegistration(directory / "directory.json"),
                         linuxhost::Registration{});
  expectRefusal(directory / "directory.json", "not a regular file");
}

// A good file of root's, in a directory another user can change: they could have put it there
// or swapped it, so it is not taken.
TEST_F(RegistrationReadTest, FileInADirectoryAnotherUserCanChangeGivesTheDefaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  // The reason is the end of the expected text; the directory's path goes in front of it.
  struct Case {
    std::string name;
    uid_t owner;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"of another user", 1, 0755, " is owned by uid 1, not root"},
      {"open to all", 0, 0777, " is writable by group or others"},
      {"writable by its group", 0, 0775, " is writable by group or others"},
  };
  const std::string etc = directory / "etc-forkgate";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  const std::string path = etc + "/registration.json";
  ASSERT_TRUE(writeBytes(path, R"({"hostUser": "daemon"})"));
  // The file stays root's with 0644 throughout, and only its directory changes between cases.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(etc.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(etc.c_str(), c.mode), 0);
    expectSameRegistration(linuxhost::readRegistration(path), linuxhost::Registration{});
    expectRefusal(path, etc + c.reason);
  }
  // Put back to root and 0755, the same directory serves the same file: the refusals above came
  // from the directory alone.
  ASSERT_EQ(::chown(etc.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(etc.c_str(), 0755), 0);
  EXPECT_EQ(linuxhost::readRegistration(path).hostUser.uid, 1u);
}

TEST_F(RegistrationReadTest, SourceReadsTheFileOnceAtItsFirstUse) {
  const std::string path = writeRegistration(R"({"hostUser": "daemon"})");
  linuxhost::RegistrationSource source(path);
  // Making the source reads nothing, as the empty log shows.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(source.registration().hostUser.uid, 1u);
  // The file changes after the first use and the answer does not: the source keeps what it read
  // first, and the single log line at the end confirms one read.
  ASSERT_TRUE(writeBytes(path, R"({"hostUser": "nobody"})"));
  EXPECT_EQ(source.registration().hostUser.uid, 1u);
  EXPECT_EQ(log.take().size(), 1u);
}

TEST_F(RegistrationReadTest, VpnPreferencesAreTheRegisteredConfigurationsOnAnotherThread) {
  linuxhost::ThreadDispatcher dispatcher(2);
  // The second round names a file that was never written: a missing registration is no error to
  // the caller, just no configurations.
  for (const bool registered : {true, false}) {
    SCOPED_TRACE(registered ? "registered" : "no registration");
    const std::string path = registered ? writeRegistration(R"({"vpnConfigurations": [
            {"providerBundleIdentifier": "com.wireguard.macos.network-extension"},
            {"providerConfiguration": {"server": "vpn.example.com"}}]})")
                                        : directory / "missing.json";
    linuxhost::RegistrationSource source(path);
    linuxhost::RegisteredVpnPreferences preferences(dispatcher, source);
    EventCount completed;
    std::vector<std::shared_ptr<platform::NETunnelProviderManager>> loaded;
    // Starts with a value, so finding nullopt afterwards shows that the callback set it.
    std::optional<platform::Error> error = platform::Error{"unset", 0, ""};
    std::thread::id thread;
    // The callback writes to locals by reference from another thread. add() comes last in it, so
    // once waitFor succeeds these writes are done and can be read.
    preferences.loadAllFromPreferences(
        [&](std::optional<std::vector<std::shared_ptr<platform::NETunnelProviderManager>>> managers,
            std::optional<platform::Error> loadError) {
          if (managers) loaded = *managers;
          error = loadError;
          thread = std::this_thread::get_id();
          completed.add();
        });
    ASSERT_TRUE(completed.waitFor(1));
    EXPECT_EQ(error, std::nullopt);
    EXPECT_NE(thread, std::this_thread::get_id());
    if (!registered) {
      EXPECT_TRUE(loaded.empty());
      continue;
    }
    ASSERT_EQ(loaded.size(), 2u);
    std::vector<std::shared_ptr<platform::NETunnelProviderProtocol>> protocols;
    for (const auto& manager : loaded) {
      // The manager holds its protocol by a base type, so the cast also checks that a tunnel
      // protocol was put there, even for an entry with no configuration.
      protocols.push_back(std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(
          manager->protocolConfiguration));
      ASSERT_NE(protocols.back(), nullptr);
    }
    EXPECT_EQ(protocols[0]->providerBundleIdentifier, "com.wireguard.macos.network-extension");
    EXPECT_FALSE(protocols[0]->providerConfiguration.has_value());
    EXPECT_EQ(protocols[1]->providerBundleIdentifier, std::nullopt);
    EXPECT_TRUE(protocols[1]->providerConfiguration ==
                (PlistDictionary{{"server", PlistValue("vpn.example.com")}}));
  }
}

// Adds nothing to the base, so what the test finds in it was put there by the host.
class RegisteredProxy : public platform::NETransparentProxyProvider {};

// What the system reads at /tmp/NAME once NAME was written into `directory`: the file there, or
// nothing. Only reads: were the directory not taken, nothing would land in the real /tmp.
std::optional<std::string> readThroughTmp(linuxhost::LinuxSystem& system,
                                          const std::string& directory) {
  const std::string name = "forkgate-shared-" + std::to_string(::getpid()) + ".json";
  // The first use makes the directory.
  (void)system.files().readFileNoFollow("/tmp/" + name);
  // The read above is made for its effect on the directory and its result is ignored, as the file
  // does not exist yet; without it this write would have nowhere to go.
  if (!forkgate_test::writeBytes(directory + "/" + name, "in the shared directory")) {
    return std::nullopt;
  }
  const platform::Expected<platform::FileContents> read =
      system.files().readFileNoFollow("/tmp/" + name);
  if (!read) return std::nullopt;
  return read->bytes;
}

// Without a setting the files are in "shared" of the containers' base, made the host user's;
// named /tmp, they stay there; a directory that cannot be made is one line and failed reads.
TEST_F(RegistrationReadTest, SharedFilesDirectoryDefaultsToTheContainersBase) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the directory to the host user needs root";
  linuxhost::LinuxSystemOptions options;
  options.groupContainersBase = directory / "base";
  options.providerChannelPath = directory / "run-forkgate/provider.sock";
  options.registrationPath = writeRegistration(R"({"hostUser": "daemon"})");
  {
    // Each system lives in its own block, and so is gone before the next is built with changed
    // options.
    linuxhost::LinuxSystem system(options);
    EXPECT_EQ(readThroughTmp(system, directory / "base/shared"), "in the shared directory");
    struct stat status {};
    ASSERT_EQ(::stat((directory / "base/shared").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1u);
    // 07777 drops the file type from st_mode and keeps the permission bits. With 0755 the owner
    // alone has write permission.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }
  options.registrationPath =
      writeRegistration(R"({"hostUser": "daemon", "sharedFilesDirectory": "/tmp"})");
  // A fresh base, so that a shared directory found there could only come from this system; with
  // /tmp set none may be made.
  options.groupContainersBase = directory / "other-base";
  {
    linuxhost::LinuxSystem system(options);
    const platform::Expected<platform::FileContents> read =
        system.files().readFileNoFollow("/tmp/forkgate-none-" + std::to_string(::getpid()));
    EXPECT_FALSE(read);
    struct stat status {};
    EXPECT_NE(::stat((directory / "other-base/shared").c_str(), &status), 0);
  }
  // A plain file where a directory is expected fails with ENOTDIR for anyone, root included, which
  // a mere lack of permission would not.
  const std::string notADirectory = directory / "a-file";
  ASSERT_TRUE(writeBytes(notADirectory, "x"));
  options.registrationPath = writeRegistration(
      R"({"hostUser": "daemon", "sharedFilesDirectory": ")" + notADirectory + R"("})");
  {
    linuxhost::LinuxSystem system(options);
    (void)log.take();
    EXPECT_FALSE(system.files().readFileNoFollow("/tmp/io.veltrow.Forkgate.rules.json"));
    // The registration's own line comes first: it is read at this first use.
    const std::vector<platform::LogRecord> records = log.take();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].format, "Shared files directory %{public}s not available: %{public}s");
    EXPECT_EQ(records[1].arguments,
              (std::vector<platform::LogValue>{
                  notADirectory, platform::posixError(ENOTDIR).localizedDescription}));
  }
}

// The system as a whole takes the host user, the proxy's configuration, the container base and
// the shared-files directory from its options and the registration there.
TEST_F(RegistrationReadTest, LinuxSystemServesTheRegistrationToEveryPiece) {
  // The host it starts installs its interception where it runs and takes its instance lock: in a
  // network namespace and a folder of the test's own, never the machine's.
  forkgate_test::NamespaceReturn returnAfterwards;
  // Declared ahead of the system, so the namespace object outlives it; returnAfterwards, declared
  // first, goes last of all.
  std::unique_ptr<forkgate_test::NetworkNamespace> network;
  if (::geteuid() == 0) {
    network = forkgate_test::NetworkNamespace::create("registration");
    ASSERT_NE(network, nullptr);
    // Entered before the system is made, since what the host sets up lands in the namespace this
    // thread is in.
    ASSERT_TRUE(network->enter());
  }
  linuxhost::LinuxSystemOptions options;
  options.instanceLockPath = directory / "run-forkgate/extension.lock";
  const std::string shared = directory / "shared";
  options.registrationPath = writeRegistration(
      R"({"hostUser": "daemon", "providerConfiguration": {"rules": {"com.example.app": "direct"}},)"
      R"( "sharedFilesDirectory": ")" +
      shared + R"("})");
  options.groupContainersBase = directory / "var-lib-forkgate";
  options.providerChannelPath = directory / "run-forkgate/provider.sock";
  linuxhost::LinuxSystem system(options);
  platform::ScopedSystem installed(system);
  platform::setLogSink(&log);

  EXPECT_EQ(system.files().hostApplicationUserId(), 1u);
  const std::optional<std::string> container =
      system.files().containerPath("group.io.veltrow.Forkgate");
  // The container is the base followed by the group's identifier. By the time its path is returned
  // the directory exists: stat finds it, with daemon's group.
  EXPECT_EQ(container, directory / "var-lib-forkgate/group.io.veltrow.Forkgate");
  struct stat status {};
  ASSERT_EQ(::stat(container->c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 1u);

  // The registration's directory is used even though groupContainersBase is set too, so the
  // default under the base gives way.
  EXPECT_EQ(readThroughTmp(system, shared), "in the shared directory");
  ASSERT_EQ(::stat(shared.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 1u);
  EXPECT_EQ(status.st_gid, 1u);
  EXPECT_EQ(status.st_mode & 07777, 0755u);

  platform::NEProviderClasses classes;
  classes.transparentProxyProvider = [] { return std::make_shared<RegisteredProxy>(); };
  system.extensionHost().startSystemExtensionMode(classes);
  // The cast to a reference throws std::bad_cast if the system's host were of another type,
  // instead of giving null.
  const std::shared_ptr<platform::NETransparentProxyProvider> proxy =
      dynamic_cast<linuxhost::LinuxExtensionHost&>(system.extensionHost())
          .transparentProxyProvider();
  ASSERT_NE(proxy, nullptr);
  // Here the registration's providerConfiguration ends up: in the protocol the proxy holds, with
  // its nested rules intact.
  const auto protocol =
      std::dynamic_pointer_cast<platform::NETunnelProviderProtocol>(proxy->protocolConfiguration());
  ASSERT_NE(protocol, nullptr);
  EXPECT_TRUE(protocol->providerConfiguration ==
              (PlistDictionary{{"rules", PlistDictionary{{"com.example.app", "direct"}}}}));
}

}  // namespace
