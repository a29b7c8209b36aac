#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace forkgate_test {

// A forked child that lives until the object goes. It is ready when started() returns true: a
// plain child has set its command name, an executing child has replaced its image (exec closes
// the ready pipe). Bounded: the child ends as soon as its parent lets go of it, and is killed
// if it does not.
class ChildProcess {
 public:
  // A child that runs nothing but waits, under the given command name when there is one.
  static ChildProcess waiting(std::optional<std::string> commandName = std::nullopt) {
    ChildProcess child;
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return child;
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (commandName) ::prctl(PR_SET_NAME, commandName->c_str(), 0, 0, 0);
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    child.release_ = release[1];
    char byte = 0;
    child.started_ = child.pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return child;
  }

  // A child that executes the program with the arguments; started once exec has succeeded.
  // `prepare`, when given, runs in the child before the exec (system calls only: the child of a
  // process with threads must not allocate); the child fails when it does.
  static ChildProcess executing(const std::string& program, std::vector<std::string> arguments,
                                const std::function<bool()>& prepare = nullptr) {
    ChildProcess child;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return child;
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    child.pid_ = ::fork();
    if (child.pid_ == 0) {
      ::close(ready[0]);
      if (!prepare || prepare()) ::execv(program.c_str(), argv.data());
      const char failed = 1;
      (void)!::write(ready[1], &failed, 1);
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    child.started_ = child.pid_ > 0 && ::read(ready[0], &byte, 1) == 0;
    ::close(ready[0]);
    return child;
  }

  // A child that executes the program with its standard input on a pipe that the object holds,
  // and its standard output on one that `readLine` reads. The program ends at the end of its
  // input: when the object goes, or this process ends however it ends.
  static ChildProcess executingHeld(const std::string& program,
                                    std::vector<std::string> arguments) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return ChildProcess();
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return ChildProcess();
    }
    ChildProcess child = executing(program, std::move(arguments), [&] {
      return ::dup2(input[0], STDIN_FILENO) == STDIN_FILENO &&
             ::dup2(output[1], STDOUT_FILENO) == STDOUT_FILENO;
    });
    ::close(input[0]);
    ::close(output[1]);
    child.release_ = input[1];
    child.output_ = output[0];
    return child;
  }

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        release_(std::exchange(other.release_, -1)),
        output_(std::exchange(other.output_, -1)),
        started_(other.started_) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() {
    end();
    if (output_ >= 0) ::close(output_);
  }

  pid_t pid() const { return pid_; }
  bool started() const { return started_; }

  // The next line the held child wrote, without its newline; what there was of it once the
  // child closed its output.
  std::string readLine() {
    std::string line;
    char byte = 0;
    while (output_ >= 0 && ::read(output_, &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
  }

  // Kills the child at once and reaps it: true when SIGKILL is what ended it.
  [[nodiscard]] bool kill() {
    if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return false;
    int status = 0;
    const bool killed =
        ::waitpid(pid_, &status, 0) == pid_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid_ = -1;
    return killed;
  }

  // Closes the held child's input and waits, bounded, for it to end by itself, as a program that
  // reads its input until the end does; killed when it has not within ten seconds. True when it
  // ended by itself.
  bool endInput() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ <= 0) return false;
    int status = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      ::usleep(10'000);
    }
    end();
    return false;
  }

  // Lets the child go and reaps it; its pid is then free for reuse.
  void end() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      if (!started_) ::kill(pid_, SIGKILL);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    pid_ = -1;
  }

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int release_ = -1;
  int output_ = -1;
  bool started_ = false;
};

}  // namespace forkgate_test
