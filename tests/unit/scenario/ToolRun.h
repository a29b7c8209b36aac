/*
 * Starts the simulator program as a child process, waits for it and hands back its exit code with
 * everything it wrote. Output goes to files in a temporary directory rather than pipes, so a large
 * output cannot block the child while the parent waits.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TemporaryDirectory.h"

extern char** environ;

namespace scenario_test {

struct ToolRun {
  int exitCode = -1;  // -1: it did not exit normally
  std::string out;
  std::string err;
};

// Runs forkgate-sim with these arguments (standard input from `stdinPath` when given) and
// collects its exit status and both outputs.
inline ToolRun runTool(std::vector<std::string> arguments, const std::string& stdinPath = {}) {
  forkgate_test::TemporaryDirectory work;
  const std::string outPath = work.path() + "/out";
  const std::string errPath = work.path() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(
      &actions, STDIN_FILENO, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = FORKGATE_SIM_PATH;
  // The array holds pointers into program and arguments, so both must stay alive and unchanged
  // until the spawn call.
  std::vector<char*> argv{program.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ToolRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed start returns exitCode -1 with both outputs empty.
  if (spawned != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  // Read after waiting, when the child has finished writing.
  run.out = forkgate_test::readBytes(outPath);
  run.err = forkgate_test::readBytes(errPath);
  return run;
}

}  // namespace scenario_test
