#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace forkgatectl {

// Runs one forkgatectl command line (without the program name) and returns its exit status
// (ExitCodes.h). `environment` gives a variable's value, or none.
int runForkgatectl(const std::vector<std::string>& arguments,
                   const std::function<std::optional<std::string>(const char*)>& environment,
                   std::ostream& out, std::ostream& err);

}  // namespace forkgatectl
