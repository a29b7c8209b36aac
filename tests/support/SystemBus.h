#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "forkgate_linux/HostUserBusPolicy.h"
#include "support/ChildProcess.h"
#include "support/TemporaryDirectory.h"

// Needs FORKGATE_SOURCE_DIR: the bus program, the shipped bus policy and logind's policy.
namespace forkgate_test {

// The policy files a SystemBus holds besides the distribution's own.
struct SystemBusPolicies {
  bool forkgate = true;  // the shipped one, and the host user's for the user "daemon"
  bool logind = true;    // logind's, as its package brings it
};

// A system bus as a Debian machine runs it, of the test's own: `dbus-daemon --system` with the
// distribution's system.conf, in a mount namespace where its folders are the test's
// (tests/support/system-bus/system-bus.sh), with the policy files the packages bring: the
// shipped one of the rules-changed signal, and logind's, which lets root own
// org.freedesktop.login1 and everyone ask it for an inhibitor lock. Every bus test runs here, so
// that a call the stock policy refuses fails in the tests as it does on a machine.
class SystemBus {
 public:
  // Why the bus cannot run here; empty when it can.
  static std::string unavailableReason() {
    if (::geteuid() != 0) return "the system bus runs in namespaces of its own, which needs root";
    for (const char* needed : {"/usr/bin/dbus-daemon", "/usr/bin/dbus-send", "/usr/bin/unshare"}) {
      if (::access(needed, X_OK) != 0) {
        return std::string(needed) + " is not installed (scripts/install-deps.sh)";
      }
    }
    if (::access("/usr/share/dbus-1/system.conf", R_OK) != 0) {
      return "/usr/share/dbus-1/system.conf is not installed (scripts/install-deps.sh)";
    }
    return "";
  }

  explicit SystemBus(SystemBusPolicies policies = SystemBusPolicies()) {
    // The host user's policy is the one the extension writes before its start, for "daemon".
    const passwd* daemonUser = ::getpwnam("daemon");
    if (policies.forkgate && daemonUser != nullptr) {
      policyFiles_.emplace_back(FORKGATE_SOURCE_DIR "/packaging/dbus/io.veltrow.Forkgate.conf");
      const std::string hostUserPolicy = directory_ / "host-user.conf";
      std::ofstream(hostUserPolicy) << linuxhost::hostUserBusPolicy(daemonUser->pw_uid);
      policyFiles_.push_back(hostUserPolicy);
    }
    if (policies.logind) {
      policyFiles_.emplace_back(FORKGATE_SOURCE_DIR
                                "/tests/support/system-bus/org.freedesktop.login1.conf");
    }
    // Every user the tests send as reaches the socket below it.
    if (unavailableReason().empty() && !directory_.path().empty() &&
        ::chmod(directory_.path().c_str(), 0755) == 0) {
      start();
    }
  }
  ~SystemBus() { halt(); }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

  bool ready() const { return ready_; }
  // The folder that the daemon knows as /run/dbus, where its socket is.
  std::string runFolder() const { return directory_ / "bus/run"; }
  std::string address() const { return "unix:path=" + runFolder() + "/system_bus_socket"; }
  // What the daemon said (its refusals among it), for a failure's message.
  std::string daemonLog() const { return readBytes(directory_ / "bus/daemon.log"); }

  // Kills the daemon, as a crash would, and starts a new one at the same address; every client
  // loses its connection. True once the new daemon listens.
  bool restart() {
    halt();
    start();
    return ready_;
  }
  // Kills the daemon and leaves no bus at its address until restart(); returns once it is gone.
  void halt() {
    if (daemon_) (void)daemon_->endInput();
    daemon_.reset();
    ready_ = false;
    ::unlink((runFolder() + "/system_bus_socket").c_str());
  }

  // dbus-send, the stock client, run as the given user with these arguments; true when it
  // succeeded (for a method call: when the answer was no error).
  bool dbusSendAs(std::uint32_t uid, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"dbus-send", "--bus=" + address()});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(126);
      }
      const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execv("/usr/bin/dbus-send", argv.data());
      ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  // A broadcast signal of Forkgate's path, such as "io.veltrow.Forkgate.rulesChanged", sent as
  // the given user; true when dbus-send sent it (the bus drops a refused one without a word).
  bool sendAs(std::uint32_t uid, const std::string& interfaceAndMember) const {
    return dbusSendAs(uid, {"--type=signal", "/io/veltrow/Forkgate", interfaceAndMember});
  }

 private:
  void start() {
    std::vector<std::string> arguments = {
        "bash", FORKGATE_SOURCE_DIR "/tests/support/system-bus/system-bus.sh", directory_ / "bus"};
    arguments.insert(arguments.end(), policyFiles_.begin(), policyFiles_.end());
    daemon_.emplace(ChildProcess::executingHeld("/bin/bash", std::move(arguments)));
    // The program says the address once the daemon listens, or ends (bounded) when it cannot.
    ready_ = daemon_->started() && daemon_->readLine() == address();
  }

  TemporaryDirectory directory_;
  std::vector<std::string> policyFiles_;
  std::optional<ChildProcess> daemon_;
  bool ready_ = false;
};

}  // namespace forkgate_test
