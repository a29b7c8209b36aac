/*
 * Checks how process identity is derived: pid and euid from an audit token, the parent from the
 * process record, a bundle id from the executable's path, and the system-process decision from
 * token and signing identifier. The token and system-process tests work on bytes and text alone,
 * while the ProcessUtilsTest cases install a simulated system and fill its process and bundle
 * tables before they ask. Each test has its own simulated system, so entries do not carry over.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "identity/ProcessUtils.h"
#include "platform/System.h"
#include "sim/SimSystem.h"
#include "unit/proxy/TransparentProxyProviderTestAccess.h"

namespace forkgate {
namespace {

// Starts from a whole token and cuts it or pads it with zeros. The pid is taken unsigned so that
// 0x80000000, which is no valid signed pid, can be written into its word.
platform::Data tokenOfSize(std::size_t size, std::uint32_t pid, std::uint32_t euid) {
  platform::Data token = sim::auditTokenFor(static_cast<std::int32_t>(pid), euid);
  token.resize(size, 0);
  return token;
}

class ProcessUtilsTest : public testing::Test {
 protected:
  sim::SimSystem system;
  // Declared after system so that it is destroyed first: the installation ends while the system
  // still exists.
  platform::ScopedSystem installed{system};
};

struct TokenCase {
  const char* name;
  std::size_t size;
  std::uint32_t pidWord;
  std::uint32_t euidWord;
  std::optional<std::int32_t> pid;
  std::optional<std::uint32_t> euid;
};

// Words are four bytes and counted from 0, so the euid lies in bytes 4 to 7 and the pid in bytes
// 20 to 23. A 24-byte token would hold both, yet it has to be refused: only a length of exactly 32
// is read. With the top bit of the pid word set, only the pid is refused and the euid still reads
// 501.
TEST(AuditTokenTest, ReadsWordFiveAsPidAndWordOneAsEuid) {
  const TokenCase cases[] = {
      {"32 bytes", 32, 4242, 501, 4242, 501u},
      {"euid 0", 32, 77, 0, 77, 0u},
      {"largest pid", 32, 0x7FFFFFFF, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFFu},
      {"pid with the top bit set", 32, 0x80000000, 501, std::nullopt, 501u},
      {"31 bytes", 31, 4242, 501, std::nullopt, std::nullopt},
      {"33 bytes", 33, 4242, 501, std::nullopt, std::nullopt},
      {"24 bytes", 24, 4242, 501, std::nullopt, std::nullopt},
      {"empty", 0, 0, 0, std::nullopt, std::nullopt},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Data token = tokenOfSize(c.size, c.pidWord, c.euidWord);
    if (c.size == 0) token.clear();
    EXPECT_EQ(ProcessUtils::pidFromAuditToken(token), c.pid);
    EXPECT_EQ(TransparentProxyProviderTestAccess::euidFromAuditToken(token), c.euid);
  }
}

TEST_F(ProcessUtilsTest, ParentPidComesFromTheBsdRecord) {
  system.processes().addProcess({.pid = 300, .ppid = 200, .euid = 501, .path = "/bin/tool"});
  system.processes().addProcess({.pid = 1, .ppid = 0, .euid = 0, .path = "/sbin/launchd"});
  // Read as an unsigned 32-bit number, -5 is 4294967291, more than a signed 32-bit id can hold.
  system.processes().addProcess({.pid = 400, .ppid = -5, .euid = 501, .path = "/bin/odd"});

  struct Case {
    std::int32_t pid;
    bool hasParent;
    std::int32_t parent;
  };
  const Case cases[] = {
      {300, true, 200},
      {1, false, 0},    // the first user-space process has no parent application
      {999, false, 0},  // exited
      {400, false, 0},  // a parent id that does not fit a signed id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    const std::int32_t parent = ProcessUtils::getParentPid(c.pid);
    if (c.hasParent) {
      EXPECT_EQ(parent, c.parent);
    } else {
      // Accepts any result below 2, so the exact value that stands for "no parent" is left open.
      EXPECT_LT(parent, 2);
    }
  }
}

struct BundleCase {
  const char* name;
  std::optional<std::string> executable;
  std::optional<std::string> bundleId;
  std::vector<std::string> directoriesTried;
};

TEST_F(ProcessUtilsTest, BundleIdComesFromTheDirectoryThatHoldsTheExecutable) {
  system.bundles().addBundle("/Applications/Foo.app", "com.example.Foo");
  system.bundles().addBundle("/Applications/Mail.app", "com.apple.mail");
  // Has an id of its own, so a result of com.apple.mail shows that the enclosing application is
  // tried first.
  system.bundles().addBundle("/Applications/Mail.app/Contents/PlugIns/X.appex", "com.apple.mail.X");
  system.bundles().addBundle("/Library/Extensions/Y.appex", "com.example.Y");
  system.bundles().addBundle("/Library/Services/Z.xpc", "com.example.Z");
  system.bundles().addBundle("/Applications/Nameless.app", std::nullopt);
  system.bundles().addBundle("/Applications/Nameless.app/Contents/XPCServices/H.xpc",
                             "com.example.H");
  system.bundles().addBundle("/opt/Bare.app", "com.example.Bare");

  // The suffix .app is looked for as plain text and tried first, so it also matches inside .appex:
  // for /Library/Extensions/Y.appex/Contents/MacOS/Y the first directory opened is
  // /Library/Extensions/Y.app, which holds no bundle, and only then Y.appex. A bundle without an
  // id, like Nameless.app, sends the search on in the same way.
  const BundleCase cases[] = {
      {"application",
       "/Applications/Foo.app/Contents/MacOS/Foo",
       "com.example.Foo",
       {"/Applications/Foo.app"}},
      {"no bundle suffix", "/usr/libexec/tool", std::nullopt, {}},
      {"extension nested in an application resolves to the application",
       "/Applications/Mail.app/Contents/PlugIns/X.appex/Contents/MacOS/X",
       "com.apple.mail",
       {"/Applications/Mail.app"}},
      {"extension outside an application is found by its own suffix",
       "/Library/Extensions/Y.appex/Contents/MacOS/Y",
       "com.example.Y",
       {"/Library/Extensions/Y.app", "/Library/Extensions/Y.appex"}},
      {"xpc service",
       "/Library/Services/Z.xpc/Contents/MacOS/Z",
       "com.example.Z",
       {"/Library/Services/Z.xpc"}},
      {"application without identifier falls through to the next suffix",
       "/Applications/Nameless.app/Contents/XPCServices/H.xpc/Contents/MacOS/H",
       "com.example.H",
       {"/Applications/Nameless.app", "/Applications/Nameless.app/Contents/XPCServices/H.xpc"}},
      {"bare suffix at the end of the path",
       "/opt/Bare.app",
       "com.example.Bare",
       {"/opt/Bare.app"}},
      {"suffix without a bundle", "/tmp/Fake.app/run", std::nullopt, {"/tmp/Fake.app"}},
      {"suffixes are case-sensitive", "/Applications/Foo.APP/Contents/MacOS/Foo", std::nullopt, {}},
      {"no executable path", std::nullopt, std::nullopt, {}},
  };
  std::int32_t pid = 1000;
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    system.processes().addProcess({.pid = ++pid, .ppid = 1, .euid = 501, .path = c.executable});
    // openedPaths grows over all cases, so its length before the call marks where this case's
    // entries begin.
    const std::size_t before = system.bundles().openedPaths().size();

    EXPECT_EQ(ProcessUtils::getBundleIdForPid(pid), c.bundleId);
    std::vector<std::string> tried(system.bundles().openedPaths().begin() + before,
                                   system.bundles().openedPaths().end());
    EXPECT_EQ(tried, c.directoriesTried);
  }
}

TEST_F(ProcessUtilsTest, BundleIdOfAnExitedProcessIsNone) {
  EXPECT_EQ(ProcessUtils::getBundleIdForPid(31337), std::nullopt);
}

TEST_F(ProcessUtilsTest, PathIsReadIntoA1024ByteBuffer) {
  // A path of 1023 characters fits with its NUL; one character more does not, and a path that
  // does not fit is not read at all (a cut path would name another directory).
  const std::string fittingBundle = "/" + std::string(1023 - 1 - 9 - 2, 'f') + "/Fits.app";
  const std::string fittingPath = fittingBundle + "/X";
  // The parts add up as 1 for the slash, 1011 letters, 9 for /Fits.app and 2 for /X.
  ASSERT_EQ(fittingPath.size(), 1023u);
  system.bundles().addBundle(fittingBundle, "com.example.Fits");
  system.processes().addProcess({.pid = 51, .ppid = 1, .euid = 501, .path = fittingPath});
  const std::string longBundle = "/" + std::string(1023 - 1 - 9 - 2, 'l') + "/Long.app";
  system.bundles().addBundle(longBundle, "com.example.Long");
  // /XY is one character longer than /X, which makes 1024. The bundle itself is registered, so its
  // missing id can only come from the path's length.
  system.processes().addProcess({.pid = 52, .ppid = 1, .euid = 501, .path = longBundle + "/XY"});

  EXPECT_EQ(ProcessUtils::getBundleIdForPid(51), "com.example.Fits");
  EXPECT_EQ(ProcessUtils::getBundleIdForPid(52), std::nullopt);
}

struct SystemProcessCase {
  const char* name;
  const char* signingIdentifier;
  std::optional<platform::Data> token;
  bool isSystem;
};

// An empty identifier counts as system whatever the token says. After that a readable token
// decides alone: an euid below 500 is system, so 499 is and 500 is not, and com.apple.trustd under
// 501 is not system although it is on the list. The prefixes are used only when the token is
// absent or has the wrong length.
TEST(SystemProcessTest, TokenDecidesWhenReadableElseThePrefixList) {
  const SystemProcessCase cases[] = {
      {"empty identifier, user token", "", sim::auditTokenFor(10, 501), true},
      {"empty identifier, no token", "", std::nullopt, true},
      {"system daemon name under a user's euid", "com.apple.trustd", sim::auditTokenFor(10, 501),
       false},
      {"user app under euid 0", "com.example.app", sim::auditTokenFor(10, 0), true},
      {"euid 499", "com.example.app", sim::auditTokenFor(10, 499), true},
      {"euid 500", "com.example.app", sim::auditTokenFor(10, 500), false},
      {"system daemon, no token", "com.apple.trustd", std::nullopt, true},
      {"prefix is a plain text prefix", "com.apple.trustdhelper", std::nullopt, true},
      {"last prefix of the list", "com.apple.apsd", std::nullopt, true},
      {"prefixes are case-sensitive", "com.apple.Trustd", std::nullopt, false},
      {"other app, no token", "com.example.app", std::nullopt, false},
      {"token of the wrong length falls back to the list", "com.apple.mDNSResponder",
       tokenOfSize(31, 10, 501), true},
      {"wrong-length token, other app", "com.example.app", tokenOfSize(33, 10, 0), false},
  };
  for (const SystemProcessCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TransparentProxyProviderTestAccess::isSystemProcess(c.signingIdentifier, c.token),
              c.isSystem);
  }
}

TEST(SystemProcessTest, EveryListedDaemonIsASystemProcess) {
  const char* daemons[] = {
      "com.apple.mDNSResponder",
      "com.apple.networkd",
      "com.apple.configd",
      "com.apple.nsurlsessiond",
      "com.apple.trustd",
      "com.apple.symptomsd",
      "com.apple.nesessionmanager",
      "com.apple.nehelper",
      "com.apple.netbiosd",
      "com.apple.airportd",
      "com.apple.WiFiAgent",
      "com.apple.locationd",
      "com.apple.ocspd",
      "com.apple.captiveagent",
      "com.apple.apsd",
  };
  for (const char* daemon : daemons) {
    SCOPED_TRACE(daemon);
    // No token is given, so the prefix list alone has to decide.
    EXPECT_TRUE(TransparentProxyProviderTestAccess::isSystemProcess(daemon, std::nullopt));
  }
  // Starting with com.apple. is not enough; the identifier has to begin with a listed prefix.
  EXPECT_FALSE(
      TransparentProxyProviderTestAccess::isSystemProcess("com.apple.Safari", std::nullopt));
}

}  // namespace
}  // namespace forkgate
