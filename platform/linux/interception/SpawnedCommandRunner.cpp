/*
 * Runs a program to its end with given arguments and input, and returns its exit status with
 * stdout and stderr merged in one string. The parent spawns the child on two pipes, closes the
 * ends the child uses, then feeds and reads both pipes from one poll loop until the output ends.
 * Only after that does it wait for the child, so a child with much to say is never left blocked on
 * a full pipe.
 */
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "dispatch/BrokenPipeHeldBack.h"
#include "interception/CommandRunner.h"

namespace linuxhost {

namespace {

class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps the original descriptors out of the child; the copies dup2 makes on 0, 1
    // and 2 do not inherit the flag and survive the exec.
    if (::pipe2(ends_.data(), O_CLOEXEC) != 0) ends_ = {-1, -1};
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool isOpen() const { return ends_[0] >= 0; }
  int read() const { return ends_[0]; }
  int write() const { return ends_[1]; }
  void closeRead() { closeEnd(0); }
  void closeWrite() { closeEnd(1); }

 private:
  // The end is set to -1 once closed, so closing twice, or closing early and then destroying the
  // Pipe, cannot hit a descriptor number that was reused meanwhile.
  void closeEnd(int end) {
    if (ends_[end] >= 0) ::close(ends_[end]);
    ends_[end] = -1;
  }
  std::array<int, 2> ends_{};
};

// Feeds the input and collects the output at the same time, so a program that writes before it
// has read everything cannot block on a full pipe.
void exchange(Pipe& toChild, Pipe& fromChild, const std::string& input, std::string& output) {
  std::size_t written = 0;
  if (input.empty()) toChild.closeWrite();
  ::fcntl(toChild.write(), F_SETFL, O_NONBLOCK);
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{fromChild.read(), POLLIN, 0},
                                  pollfd{toChild.write(), POLLOUT, 0}};
    // Once the input is closed only the output is polled; the loop then ends when reading reports
    // end of file or an error.
    const nfds_t count = toChild.write() >= 0 ? 2 : 1;
    if (::poll(watched.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (count == 2 && watched[1].revents != 0) {
      const ssize_t sent = ::write(toChild.write(), input.data() + written, input.size() - written);
      if (sent > 0) written += static_cast<std::size_t>(sent);
      // A child that stopped reading makes the write fail with EPIPE. The rest of the input is
      // counted as written, which closes the pipe while the output is still collected.
      if (sent < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) toChild.closeWrite();
    }
    // Any event leads to a read, not just POLLIN: a hang-up without data shows as POLLHUP, and the
    // read then returns 0 and ends the loop.
    if (watched[0].revents != 0) {
      char buffer[4096];
      const ssize_t got = ::read(fromChild.read(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace

CommandResult SpawnedCommandRunner::run(const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        const std::string& input) {
  CommandResult result;
  Pipe toChild;
  Pipe fromChild;
  if (!toChild.isOpen() || !fromChild.isOpen()) {
    result.output = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild.read(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild.write(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild.write(), STDERR_FILENO);

  // The pointers borrow from `path` and `arguments`, which outlive the spawn call; the null entry
  // ends the list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char pathVariable[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale[] = "LC_ALL=C";
  char* environment[] = {pathVariable, locale, nullptr};

  pid_t child = 0;
  const int spawned =
      ::posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  toChild.closeRead();
  // While the parent held this write end, the read end would never report end of file and
  // exchange() would not return.
  fromChild.closeWrite();
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    result.output = path + ": " + std::strerror(spawned);
    return result;
  }
  {
    const BrokenPipeHeldBack heldBack;
    exchange(toChild, fromChild, input, result.output);
    // The child may close its output before it has taken all input. It must still see end of file
    // on stdin, or waitpid could wait for ever.
    toChild.closeWrite();
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  // A child ended by a signal has no exit code, so exitStatus keeps its initial value.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace linuxhost
