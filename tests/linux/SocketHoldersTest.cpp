// The fallback's side of the socket owners on a /proc of the test's own: the cached walk of the
// descriptors, and the holder's identity kept per pid and start time.
#include "process/SocketHolders.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "process/LinuxSocketOwners.h"
#include "support/LoopbackSockets.h"
#include "support/TemporaryDirectory.h"

namespace {

using forkgate_test::TemporaryDirectory;
using forkgate_test::writeBytes;

// Processes planted in a directory laid out as /proc is.
class PlantedProcesses {
 public:
  bool plant(pid_t pid, std::uint64_t startTime, uid_t euid, const std::string& executable,
             std::uint64_t socketInode) {
    const std::string process = directory / std::to_string(pid);
    std::filesystem::remove_all(process);
    std::string stat = std::to_string(pid) + " (planted) S 1";
    for (int field = 5; field < 22; ++field) stat += " 0";
    stat += " " + std::to_string(startTime) + " 0\n";
    const std::string status = "Name:\tplanted\nUid:\t0\t" + std::to_string(euid) + "\t0\t0\n";
    std::error_code error;
    std::filesystem::create_directories(process + "/fd", error);
    std::filesystem::create_symlink(executable, process + "/exe", error);
    std::filesystem::create_symlink("socket:[" + std::to_string(socketInode) + "]",
                                    process + "/fd/3", error);
    return !error && writeBytes(process + "/stat", stat) && writeBytes(process + "/status", status);
  }
  void remove(pid_t pid) { std::filesystem::remove_all(directory / std::to_string(pid)); }
  std::string root() const { return directory.path(); }

 private:
  TemporaryDirectory directory;
};

TEST(SocketHoldersTest, WalksOnceAndChecksTheDescriptorBeforeTrustingWhatItSaw) {
  PlantedProcesses proc;
  ASSERT_TRUE(proc.plant(300, 10, 0, "/bin/a", 111));
  ASSERT_TRUE(proc.plant(301, 10, 0, "/bin/b", 222));
  linuxhost::SocketHolders holders(proc.root());
  EXPECT_EQ(holders.holderOf(111), 300);
  EXPECT_EQ(holders.holderOf(222), 301);
  EXPECT_EQ(holders.walks(), 1u);  // the first walk saw both

  // The socket changed hands: the kept answer fails its check and a new walk finds the holder.
  proc.remove(300);
  ASSERT_TRUE(proc.plant(302, 20, 0, "/bin/c", 111));
  EXPECT_EQ(holders.holderOf(111), 302);
  EXPECT_EQ(holders.walks(), 2u);
  EXPECT_EQ(holders.holderOf(999), std::nullopt);
  EXPECT_EQ(holders.walks(), 3u);
}

TEST(SocketHoldersTest, SharedSocketGoesToTheLowestPid) {
  PlantedProcesses proc;
  ASSERT_TRUE(proc.plant(520, 10, 0, "/bin/child", 333));
  ASSERT_TRUE(proc.plant(510, 10, 0, "/bin/parent", 333));
  linuxhost::SocketHolders holders(proc.root());
  EXPECT_EQ(holders.holderOf(333), 510);
}

// A real loopback connection of this process, whose socket the planted /proc gives to another.
TEST(SocketHoldersTest, FallbackReadsAHolderAgainOnceItsPidBelongsToAnotherProcess) {
  forkgate_test::LoopbackServers servers;
  ASSERT_GE(servers.tcp, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in server =
      forkgate_test::socketAddress(INADDR_LOOPBACK, forkgate_test::localPortOf(servers.tcp));
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
  struct stat socketFile {};
  ASSERT_EQ(::fstat(client, &socketFile), 0);
  linuxhost::FlowTuple flow;
  flow.protocol = IPPROTO_TCP;
  flow.local.family = flow.remote.family = AF_INET;
  flow.local.bytes = flow.remote.bytes = {127, 0, 0, 1};
  flow.local.port = forkgate_test::localPortOf(client);
  flow.remote.port = ntohs(server.sin_port);

  PlantedProcesses proc;
  ASSERT_TRUE(proc.plant(4242, 100, 501, "/opt/old", socketFile.st_ino));
  linuxhost::SocketOwnersOptions options;
  options.kernelCapture = false;
  options.procRoot = proc.root();
  linuxhost::LinuxSocketOwners owners(options);
  linuxhost::SocketOwner old;
  old.pid = 4242;
  old.euid = 501;
  old.startTime = 100;
  old.executablePath = "/opt/old";
  old.ppid = 1;
  EXPECT_EQ(owners.ownerOf(flow), old);

  ASSERT_TRUE(proc.plant(4242, 200, 502, "/opt/new", socketFile.st_ino));
  linuxhost::SocketOwner newer = old;
  newer.euid = 502;
  newer.startTime = 200;
  newer.executablePath = "/opt/new";
  EXPECT_EQ(owners.ownerOf(flow), newer);
  ::close(client);
}

}  // namespace
