#pragma once

#include <optional>
#include <string>

namespace forkgatectl {

// The help for a command ("rule", "log", ...), or the overview for none; none for a word that
// is no command.
std::optional<std::string> helpText(const std::string& command);

}  // namespace forkgatectl
