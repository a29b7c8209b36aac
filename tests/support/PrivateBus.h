#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "forkgate_linux/HostUserBusPolicy.h"
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

// Needs FORKGATE_SOURCE_DIR, where the shipped bus policy is.
namespace forkgate_test {

// A dbus-daemon of the test's own, listening in a directory every user may reach, with the
// shipped policy file and the host user's policy for the user "daemon" when asked.
class PrivateBus {
 public:
  explicit PrivateBus(bool withShippedPolicy) {
    if (directory_.path().empty() || ::chmod(directory_.path().c_str(), 0755) != 0) return;
    std::string policy;
    if (withShippedPolicy) {
      const passwd* daemonUser = ::getpwnam("daemon");
      if (daemonUser == nullptr) return;
      std::ofstream(directory_ / "host-user.conf")
          << linuxhost::hostUserBusPolicy(daemonUser->pw_uid);
      policy = "<include>" FORKGATE_SOURCE_DIR
               "/packaging/dbus/io.veltrow.Forkgate.conf</include>"
               "<include>" +
               (directory_ / "host-user.conf") + "</include>";
    }
    std::ofstream(directory_ / "bus.conf")
        << "<busconfig><listen>unix:path=" << (directory_ / "socket")
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy>"
        << policy << "</busconfig>";
    start();
  }

  bool ready() const { return ready_; }

  // Kills the daemon, as a crash would, and starts a new one at the same address; every client
  // loses its connection. True once the new daemon listens.
  bool restart() {
    halt();
    start();
    return ready_;
  }
  // Kills the daemon and leaves no bus at its address until restart().
  void halt() {
    daemon_.reset();
    ready_ = false;
    ::unlink((directory_ / "socket").c_str());
  }
  std::string address() const { return "unix:path=" + (directory_ / "socket"); }

  // dbus-send, the stock client, run as the given user; true when it said it sent the signal.
  bool sendAs(std::uint32_t uid, const std::string& interfaceAndMember) const {
    const std::string bus = "--bus=" + address();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(126);
      }
      ::execl("/usr/bin/dbus-send", "dbus-send", bus.c_str(), "--type=signal",
              "/io/veltrow/Forkgate", interfaceAndMember.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

 private:
  void start() {
    daemon_.emplace(ChildProcess::executing(
        "/usr/bin/dbus-daemon",
        {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (directory_ / "bus.conf")}));
    if (!daemon_->started()) return;
    for (int i = 0; i < 1000; ++i) {  // bounded: ten seconds at most
      struct stat status {};
      if (::stat((directory_ / "socket").c_str(), &status) == 0) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TemporaryDirectory directory_;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
};

}  // namespace forkgate_test
