#pragma once

#include <string>
#include <vector>

namespace linuxhost {

struct CommandResult {
  int exitStatus = -1;  // the program's exit status; -1 when it could not run or was killed
  std::string output;   // what it wrote on standard output and standard error
};

// Runs a program found at a fixed absolute path with an argument vector (no shell), its
// standard input fed from `input` through a pipe. Called from several threads at once (a run per
// address family). Tests put a runner of their own in between.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  [[nodiscard]] virtual CommandResult run(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const std::string& input) = 0;
};

// The real one: posix_spawn, a fixed environment (PATH of the system folders, the C locale, so
// messages read the same everywhere), and no descriptor of ours inherited.
class SpawnedCommandRunner final : public CommandRunner {
 public:
  CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                    const std::string& input) override;
};

}  // namespace linuxhost
