/*
 * Checks how LinuxProcessInfo answers two requests, pidInfo for a fixed-size process record and
 * pidPath for a program's path, against processes whose facts are known: this one, its children
 * and pid 1. The tests take a result above 0 as the length and anything below 1 as failure.
 * Several buffers are filled with a marker beforehand, which tells the bytes a call wrote from
 * those it left alone.
 */
#include "forkgate_linux/LinuxProcessInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/ChildProcess.h"

namespace {

using forkgate_test::ChildProcess;

struct BsdInfo {
  int written = 0;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
};

// Picks both pids out of the raw record by offset, with memcpy because a byte array need not be
// aligned for a 32-bit read. A field the call left alone reads as 0xAAAAAAAA, not as a plausible
// 0. When `written` is below 1 the pids mean nothing.
BsdInfo bsdInfoOf(linuxhost::LinuxProcessInfo& processes, std::int32_t pid) {
  std::array<unsigned char, platform::PROC_PIDTBSDINFO_SIZE> record;
  record.fill(0xAA);
  BsdInfo info;
  info.written = processes.pidInfo(pid, platform::PROC_PIDTBSDINFO, 0, record.data(),
                                   platform::PROC_PIDTBSDINFO_SIZE);
  std::memcpy(&info.pid, record.data() + platform::PROC_BSDINFO_PID_OFFSET, sizeof info.pid);
  std::memcpy(&info.parent, record.data() + platform::PROC_BSDINFO_PPID_OFFSET, sizeof info.parent);
  return info;
}

TEST(LinuxProcessInfoTest, ForkedChildHasThisProcessAsItsParent) {
  linuxhost::LinuxProcessInfo processes;
  ChildProcess child = ChildProcess::waiting();
  ASSERT_TRUE(child.started());
  const BsdInfo info = bsdInfoOf(processes, child.pid());
  EXPECT_EQ(info.written, platform::PROC_PIDTBSDINFO_SIZE);
  EXPECT_EQ(info.pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(info.parent, static_cast<std::uint32_t>(::getpid()));
}

TEST(LinuxProcessInfoTest, CommandNameWithSpacesAndParenthesesDoesNotHideTheParent) {
  linuxhost::LinuxProcessInfo processes;
  // /proc/<pid>/stat puts the name unescaped between parentheses, before the state and the parent.
  // With ") 1 2 (" a reader that stopped at the first ')' would take "1" for the state and 2 for
  // the parent; only the last ')' ends the name.
  for (const char* name : {"a) b (c", ") 1 2 (", "x)", "(S) 7"}) {
    ChildProcess child = ChildProcess::waiting(name);
    ASSERT_TRUE(child.started()) << name;
    const BsdInfo info = bsdInfoOf(processes, child.pid());
    EXPECT_EQ(info.written, platform::PROC_PIDTBSDINFO_SIZE) << name;
    EXPECT_EQ(info.parent, static_cast<std::uint32_t>(::getpid())) << name;
  }
}

TEST(LinuxProcessInfoTest, RecordIsZeroedApartFromThePids) {
  linuxhost::LinuxProcessInfo processes;
  // A larger buffer than the record: only the record's own bytes are written.
  std::array<unsigned char, platform::PROC_PIDTBSDINFO_SIZE + 8> buffer;
  buffer.fill(0xAA);
  // The size passed is 8 more than the record, yet the result must be the record's own size, not
  // the buffer's.
  ASSERT_EQ(processes.pidInfo(::getpid(), platform::PROC_PIDTBSDINFO, 0, buffer.data(),
                              static_cast<int>(buffer.size())),
            platform::PROC_PIDTBSDINFO_SIZE);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    const bool pidField =
        i >= platform::PROC_BSDINFO_PID_OFFSET && i < platform::PROC_BSDINFO_PID_OFFSET + 4;
    const bool parentField =
        i >= platform::PROC_BSDINFO_PPID_OFFSET && i < platform::PROC_BSDINFO_PPID_OFFSET + 4;
    if (pidField || parentField) continue;
    // Inside the record a byte that is neither pid nor parent must have been cleared to 0; the 8
    // bytes behind it must still hold the fill.
    const unsigned char expected = i < platform::PROC_PIDTBSDINFO_SIZE ? 0x00 : 0xAA;
    EXPECT_EQ(buffer[i], expected) << "byte " << i;
  }
}

TEST(LinuxProcessInfoTest, FirstProcessHasNoParent) {
  linuxhost::LinuxProcessInfo processes;
  const BsdInfo info = bsdInfoOf(processes, 1);
  EXPECT_EQ(info.written, platform::PROC_PIDTBSDINFO_SIZE);
  // The 0 must have been written by the call, since bsdInfoOf starts from 0xAA bytes.
  EXPECT_EQ(info.parent, 0u);
}

TEST(LinuxProcessInfoTest, PathOfThisProcessIsTheTestProgram) {
  linuxhost::LinuxProcessInfo processes;
  std::array<char, 1024> buffer;
  // Not zeros: a terminator found inside the buffer can then only have come from pidPath.
  buffer.fill('#');
  const int length = processes.pidPath(::getpid(), buffer.data(), buffer.size());
  ASSERT_GT(length, 0);
  const std::string_view path(buffer.data(), std::strlen(buffer.data()));
  // The returned length leaves out the terminator.
  EXPECT_EQ(path.size(), static_cast<std::size_t>(length));
  EXPECT_TRUE(path.starts_with("/")) << path;
  EXPECT_TRUE(path.ends_with("/forkgate_linux_tests")) << path;
}

TEST(LinuxProcessInfoTest, PathNeedsRoomForTheWholePathAndItsTerminator) {
  linuxhost::LinuxProcessInfo processes;
  std::array<char, 1024> full{};
  const int length = processes.pidPath(::getpid(), full.data(), full.size());
  ASSERT_GT(length, 0);
  std::array<char, 1024> buffer{};
  // One byte short: a path of 20 characters needs 21 bytes, so a size of 20 must fail rather than
  // cut the path, and 21 must do.
  EXPECT_LT(processes.pidPath(::getpid(), buffer.data(), static_cast<std::uint32_t>(length)), 1);
  EXPECT_EQ(processes.pidPath(::getpid(), buffer.data(), static_cast<std::uint32_t>(length) + 1),
            length);
  EXPECT_STREQ(buffer.data(), full.data());
}

// An exited child keeps its pid as a zombie until its parent waits for it, so this holds only once
// end() has reaped the child.
TEST(LinuxProcessInfoTest, ProcessThatExitedAndWasReapedIsNotFound) {
  linuxhost::LinuxProcessInfo processes;
  ChildProcess child = ChildProcess::waiting();
  ASSERT_TRUE(child.started());
  const pid_t pid = child.pid();
  child.end();
  std::array<char, 1024> path{};
  EXPECT_LT(processes.pidPath(pid, path.data(), path.size()), 1);
  EXPECT_LT(bsdInfoOf(processes, pid).written, 1);
}

TEST(LinuxProcessInfoTest, OtherRequestsFail) {
  linuxhost::LinuxProcessInfo processes;
  std::array<unsigned char, platform::PROC_PIDTBSDINFO_SIZE> record{};
  std::array<char, 1024> path{};
  struct Case {
    const char* what;
    std::int32_t pid;
    int flavor;
    int size;
  };
  // Each case spoils one argument of a request that is otherwise valid, so a failure can be put
  // down to that argument alone.
  const Case cases[] = {
      {"another flavour", ::getpid(), platform::PROC_PIDTBSDINFO + 1,
       platform::PROC_PIDTBSDINFO_SIZE},
      {"a short buffer", ::getpid(), platform::PROC_PIDTBSDINFO,
       platform::PROC_PIDTBSDINFO_SIZE - 1},
      {"pid 0", 0, platform::PROC_PIDTBSDINFO, platform::PROC_PIDTBSDINFO_SIZE},
      {"a negative pid", -1, platform::PROC_PIDTBSDINFO, platform::PROC_PIDTBSDINFO_SIZE},
  };
  for (const Case& c : cases) {
    EXPECT_LT(processes.pidInfo(c.pid, c.flavor, 0, record.data(), c.size), 1) << c.what;
  }
  for (const std::int32_t pid : {0, -1}) {
    EXPECT_LT(processes.pidPath(pid, path.data(), path.size()), 1) << "pid " << pid;
  }
}

}  // namespace
