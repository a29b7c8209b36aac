/*
 * Drives the simulated process table and bundle list through the platform functions and checks
 * what comes back. The fixture registers two processes in a simulated system and installs that
 * system, after which proc_pidpath, proc_pidinfo and NSBundle answer from it. The tests pin down
 * the C-style contract of the process calls: exact buffer sizes, zero as the failure result, and
 * raw byte offsets inside records and audit tokens.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/Bundle.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

// Copies the bytes out with memcpy, so any offset works whatever its alignment. The word is read
// in host byte order, and the caller must make sure that offset + 4 stays inside the buffer.
std::uint32_t wordAt(const void* bytes, std::size_t offset) {
  std::uint32_t word;
  std::memcpy(&word, static_cast<const std::uint8_t*>(bytes) + offset, sizeof word);
  return word;
}

class SimProcessTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system.processes().addProcess({700, 1, 501, "/Applications/Mail.app/Contents/MacOS/Mail"});
    // A child of 700 with no known path: its path lookup fails while its record can still be read.
    system.processes().addProcess({701, 700, 501, std::nullopt});
  }

  sim::SimSystem system;
  // Declared after the system it refers to, so it is destroyed first and the installation ends
  // while the system still exists.
  platform::ScopedSystem installed{system};
};

TEST_F(SimProcessTableTest, PidPathCopiesTheWholePathNulTerminatedOrFails) {
  struct Case {
    std::int32_t pid;
    std::uint32_t bufferSize;
    int result;
    std::string text;
  };
  const std::string full = "/Applications/Mail.app/Contents/MacOS/Mail";
  // The path has 42 characters. A buffer of 43 holds it with its terminator and the result is 42,
  // not counting the terminator; a buffer of exactly 42 yields 0, not a shortened path.
  for (const Case& c :
       {Case{700, 1024, static_cast<int>(full.size()), full},
        Case{700, static_cast<std::uint32_t>(full.size() + 1), static_cast<int>(full.size()), full},
        Case{700, static_cast<std::uint32_t>(full.size()), 0, ""}, Case{700, 14, 0, ""},
        Case{700, 1, 0, ""}, Case{701, 1024, 0, ""}, Case{999, 1024, 0, ""}}) {
    std::array<char, 1024> buffer{};
    // With the rest of the buffer full of '#', a missing terminator would show up as extra
    // characters in the string comparison.
    buffer.fill('#');
    const int result = platform::proc_pidpath(c.pid, buffer.data(), c.bufferSize);
    EXPECT_EQ(result, c.result) << c.pid << "/" << c.bufferSize;
    if (result > 0) {
      EXPECT_EQ(std::string(buffer.data()), c.text) << c.pid << "/" << c.bufferSize;
    }
  }
}

TEST_F(SimProcessTableTest, PidInfoFillsOnlyTheBsdRecord) {
  std::array<std::uint8_t, 200> record;
  // The marker byte tells bytes the call wrote as zero from bytes it never touched.
  record.fill(0xEE);
  ASSERT_EQ(platform::proc_pidinfo(701, platform::PROC_PIDTBSDINFO, 0, record.data(), 136), 136);
  EXPECT_EQ(wordAt(record.data(), 12), 701u);
  EXPECT_EQ(wordAt(record.data(), platform::PROC_BSDINFO_PPID_OFFSET), 700u);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[135], 0);
  // The record covers bytes 0 to 135, so the first byte after it must keep its marker.
  EXPECT_EQ(record[136], 0xEE);

  struct Case {
    std::int32_t pid;
    int flavor;
    int size;
  };
  // Each case breaks one condition: an unknown pid, another flavor, then a size one byte short and
  // a size too large. The size must match the record exactly, so even the roomier 200 gives 0.
  for (const Case& c :
       {Case{999, 3, 136}, Case{700, 4, 136}, Case{700, 3, 135}, Case{700, 3, 200}}) {
    EXPECT_EQ(platform::proc_pidinfo(c.pid, c.flavor, 0, record.data(), c.size), 0)
        << c.pid << "/" << c.flavor << "/" << c.size;
  }
}

TEST_F(SimProcessTableTest, RemovedProcessesAreGone) {
  system.processes().removeProcess(700);
  char buffer[64];
  EXPECT_EQ(platform::proc_pidpath(700, buffer, sizeof buffer), 0);
}

TEST_F(SimProcessTableTest, AuditTokensCarryEuidInWordOneAndPidInWordFive) {
  const platform::Data token = sim::auditTokenFor(700, 501);
  ASSERT_EQ(token.size(), 32u);
  for (std::size_t word = 0; word < 8; ++word) {
    // Word 1 sits at byte offset 4 and word 5 at offset 20; the other six words must be zero.
    const std::uint32_t expected = word == 1 ? 501u : word == 5 ? 700u : 0u;
    EXPECT_EQ(wordAt(token.data(), word * 4), expected) << word;
  }
  EXPECT_EQ(system.processes().auditTokenForPid(701), sim::auditTokenFor(701, 501));
  // A pid that is not in the table still gets a token, with 0 as its euid.
  EXPECT_EQ(system.processes().auditTokenForPid(999), sim::auditTokenFor(999, 0));
}

TEST_F(SimProcessTableTest, BundlesOpenOnlyWhenListed) {
  system.bundles().addBundle("/Applications/Mail.app", "com.apple.mail");
  system.bundles().addBundle("/Applications/Anon.app", std::nullopt);

  auto mail = platform::NSBundle::bundleWithPath("/Applications/Mail.app");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->bundleIdentifier(), "com.apple.mail");
  auto anonymous = platform::NSBundle::bundleWithPath("/Applications/Anon.app");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->bundleIdentifier(), std::nullopt);
  // Only a listed path opens, not a folder within the bundle, yet the failed attempt is still
  // recorded among the opened paths below.
  EXPECT_FALSE(platform::NSBundle::bundleWithPath("/Applications/Mail.app/Contents"));
  EXPECT_EQ(system.bundles().openedPaths(),
            (std::vector<std::string>{"/Applications/Mail.app", "/Applications/Anon.app",
                                      "/Applications/Mail.app/Contents"}));
}

}  // namespace
