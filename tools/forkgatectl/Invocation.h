#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Settings.h"
#include "platform/Error.h"

namespace forkgatectl {

// One command line, parsed: the command's words in order and the options, which may stand
// anywhere before "--" as "--name VALUE" or "--name=VALUE".
struct Invocation {
  std::vector<std::string> words;
  Settings settings;
  bool help = false;
  bool json = false;
  // `apps --installed`: the machine's applications rather than the extension's recent ones.
  bool installed = false;
  // Options of `log` only.
  bool follow = false;
  std::optional<std::string> app;
  std::optional<std::string> route;
  std::optional<std::string> since;

  // Whether any option of `log` alone was given.
  [[nodiscard]] bool hasLogOptions() const { return follow || app || route || since; }
};

// An unknown option or one without its value is a usage error.
platform::Expected<Invocation> parseInvocation(const std::vector<std::string>& arguments,
                                               Settings settings);

}  // namespace forkgatectl
