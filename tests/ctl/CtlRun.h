#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace forkgate_test {

// What one forkgatectl run printed and how it ended.
struct CtlResult {
  int exitCode = -1;  // -1: it did not end by itself within the bound, or did not start
  std::string out;
  std::string err;

  friend bool operator==(const CtlResult&, const CtlResult&) = default;
};

inline void PrintTo(const CtlResult& result, std::ostream* os) {
  *os << "{exit " << result.exitCode << ", out \"" << result.out << "\", err \"" << result.err
      << "\"}";
}

// The environment a run gets: only what the test gives it, so the machine's FORKGATE_*
// variables never leak in, and local time is UTC.
using CtlEnvironment = std::map<std::string, std::string>;

// A forkgatectl process with its output read through pipes; as `uid` (and the same gid) when
// given, in the named network namespace (`ip netns`) when given. Bounded: a run still going
// after thirty seconds is killed.
class CtlProcess {
 public:
  CtlProcess(const std::vector<std::string>& arguments, const CtlEnvironment& environment,
             std::optional<std::uint32_t> uid = std::nullopt,
             const std::optional<std::string>& networkNamespace = std::nullopt) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argumentTexts{FORKGATECTL_PATH};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts{"TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Made before the fork: the child of a process with threads allocates nothing.
    const std::string namespacePath = networkNamespace ? "/run/netns/" + *networkNamespace : "";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (networkNamespace) {
        const int ns = ::open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(125);
      }
      if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
                  ::setresuid(*uid, *uid, *uid) != 0)) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~CtlProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  CtlProcess(const CtlProcess&) = delete;
  CtlProcess& operator=(const CtlProcess&) = delete;

  // Reads until standard output holds `text` (true) or the process ends or the bound passes.
  bool waitForOutput(const std::string& text) { return waitFor(result_.out, text); }
  // The same for standard error.
  bool waitForError(const std::string& text) { return waitFor(result_.err, text); }

  // Reads everything until the process ends, then reaps it.
  CtlResult finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readSome(deadline)) {
    }
    reap(std::chrono::steady_clock::now() < deadline);
    return result_;
  }

  // Ends a process that runs until stopped (log --follow, vpn watch).
  // What it wrote before it ended is read too.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readSome(deadline)) {
    }
    reap(true);
  }

  const CtlResult& soFar() const { return result_; }

 private:
  bool waitFor(const std::string& stream, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stream.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !readSome(deadline)) return false;
    }
    return true;
  }

  // One read from whichever pipe has data; false once both are closed or the bound passed.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    for (int index = 0; index < 2; ++index) {
      if (fds[index].revents == 0) continue;
      int& fd = index == 0 ? out_ : err_;
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (index == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  void reap(bool endedByItself) {
    if (pid_ <= 0) return;
    if (!endedByItself) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    result_.exitCode = WIFEXITED(status) && endedByItself ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  CtlResult result_;
};

inline CtlResult runCtl(const std::vector<std::string>& arguments,
                        const CtlEnvironment& environment,
                        std::optional<std::uint32_t> uid = std::nullopt) {
  CtlProcess process(arguments, environment, uid);
  return process.finish();
}

}  // namespace forkgate_test
