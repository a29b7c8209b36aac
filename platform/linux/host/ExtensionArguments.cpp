/*
 * Reads options from left to right into a result struct and returns an error at the first one that
 * is unknown or lacks its value. An empty list gives the defaults.
 */
#include "forkgate_linux/ExtensionArguments.h"

namespace linuxhost {

namespace {

platform::Error argumentError(const std::string& text) {
  return platform::Error{kExtensionArgumentsErrorDomain, 0, text};
}

}  // namespace

platform::Expected<ExtensionArguments> parseExtensionArguments(
    const std::vector<std::string>& arguments) {
  ExtensionArguments parsed;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& option = arguments[at];
    if (option != "--socket-owner-cgroup") return argumentError("unknown argument " + option);
    if (at + 1 == arguments.size() || arguments[at + 1].empty()) {
      return argumentError(option + " needs a cgroup directory");
    }
    // Steps over the value, so it is not read as an option; a repeated option overwrites the
    // earlier value.
    parsed.socketOwnerCgroup = arguments[++at];
  }
  return parsed;
}

}  // namespace linuxhost
