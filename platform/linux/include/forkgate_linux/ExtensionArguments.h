#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"

namespace linuxhost {

// What the extension's command line sets:
//   --socket-owner-cgroup DIR   the cgroup v2 directory whose sockets the socket-owner capture
//                               watches (with every cgroup below it); by default the root of the
//                               hierarchy, so that every socket of the machine is seen.
struct ExtensionArguments {
  std::string socketOwnerCgroup;
};

inline constexpr const char* kExtensionArgumentsErrorDomain =
    "io.veltrow.Forkgate.ExtensionArguments";

// The arguments after the program name; an unknown option, a missing value or an empty one is an
// error that names it.
[[nodiscard]] platform::Expected<ExtensionArguments> parseExtensionArguments(
    const std::vector<std::string>& arguments);

}  // namespace linuxhost
