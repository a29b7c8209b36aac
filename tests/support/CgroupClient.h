#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace forkgate_test {

// A cgroup v2 directory of the test's own under `root`, removed with the object (once the
// processes in it are gone).
class ChildCgroup {
 public:
  static std::unique_ptr<ChildCgroup> create(const std::string& root, const std::string& tag) {
    static std::atomic<int> counter{0};
    const std::string path = root + "/forkgate-" + tag + "-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter++);
    if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
    return std::unique_ptr<ChildCgroup>(new ChildCgroup(path));
  }
  ~ChildCgroup() {
    // A reaped process leaves its cgroup a moment after; the wait is bounded.
    for (int attempt = 0; attempt < 200 && ::rmdir(path_.c_str()) != 0; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ChildCgroup(const ChildCgroup&) = delete;
  ChildCgroup& operator=(const ChildCgroup&) = delete;

  const std::string& path() const { return path_; }

 private:
  explicit ChildCgroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A forked child that, once told to go, moves itself into a cgroup and runs an action (which
// returns a number for the parent, a port say, or -1 when it failed); then it waits to be let go
// or, if so made, exits at once. Its start time can be read before it acts, while it certainly
// lives. The child of a process with threads may find a lock held forever by a thread it did not
// copy (the allocator's, stdio's), so the action makes system calls only, exec among them, and
// whatever it needs is made before.
class CgroupClient {
 public:
  enum class Afterwards { wait, exit };

  CgroupClient(const std::string& cgroup, std::function<int()> action, Afterwards afterwards) {
    int go[2];
    int result[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
    const std::string processes = cgroup + "/cgroup.procs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(result[0]);
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(1);
      int answer = -1;
      if (joinCgroup(processes.c_str())) answer = action();
      (void)!::write(result[1], &answer, sizeof answer);
      if (afterwards == Afterwards::wait) (void)!::read(go[0], &byte, 1);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(result[1]);
    go_ = go[1];
    result_ = result[0];
  }
  ~CgroupClient() {
    if (go_ >= 0) ::close(go_);
    if (result_ >= 0) ::close(result_);
    reap();
  }
  CgroupClient(const CgroupClient&) = delete;
  CgroupClient& operator=(const CgroupClient&) = delete;

  pid_t pid() const { return pid_; }

  // Lets the child act and returns what its action returned.
  std::optional<int> act() {
    const char byte = 1;
    if (pid_ <= 0 || ::write(go_, &byte, 1) != 1) return std::nullopt;
    int answer = -1;
    if (::read(result_, &answer, sizeof answer) != sizeof answer || answer < 0) return std::nullopt;
    return answer;
  }

  // Lets the child go and reaps it.
  void reap() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ <= 0) return;
    int status = 0;
    for (int attempt = 0; attempt < 1000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (attempt == 999) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

 private:
  // Moves the calling process into the cgroup whose cgroup.procs is given.
  static bool joinCgroup(const char* processes) {
    const int fd = ::open(processes, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, "0", 1) == 1;
    return ::close(fd) == 0 && written;
  }

  pid_t pid_ = -1;
  int go_ = -1;
  int result_ = -1;
};

}  // namespace forkgate_test
