#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace forkgate_test {

// The exit code of a child that may not make a mount namespace (no CAP_SYS_ADMIN).
inline constexpr int kNoMountPrivilege = 77;

// The messages a child sends back: length-prefixed chunks on a pipe.
class Reporter {
 public:
  explicit Reporter(int fd) : fd_(fd) {}
  void report(const std::string& chunk) const {
    const std::uint32_t length = static_cast<std::uint32_t>(chunk.size());
    (void)!::write(fd_, &length, sizeof length);
    (void)!::write(fd_, chunk.data(), chunk.size());
  }

 private:
  int fd_;
};

struct ChildOutcome {
  int exitCode = -1;
  std::vector<std::string> chunks;
};

// Runs `body` in a forked child with a mount namespace of its own, whose mounts propagate
// nowhere; `mountAll` makes the child's mounts there first and gives 0, or the exit code that
// says which step failed. Nothing the child mounts outlives it or reaches the machine.
inline ChildOutcome runInOwnMountNamespace(const std::function<int()>& mountAll,
                                           const std::function<void(const Reporter&)>& body) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(errno == EPERM ? kNoMountPrivilege : 1);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(2);
    if (const int failed = mountAll(); failed != 0) ::_exit(failed);
    body(Reporter(pipeFds[1]));
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  ChildOutcome outcome;
  for (;;) {
    std::uint32_t length = 0;
    if (::read(pipeFds[0], &length, sizeof length) != sizeof length) break;
    std::string chunk(length, '\0');
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(pipeFds[0], chunk.data() + got, length - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    chunk.resize(got);
    outcome.chunks.push_back(std::move(chunk));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace forkgate_test
