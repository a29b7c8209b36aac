#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"

namespace linuxhost {

// What the extension's command line sets:
//   --socket-owner-cgroup DIR   the cgroup v2 directory whose sockets the socket-owner capture
//                               watches (with every cgroup below it); by default the root of the
//                               hierarchy, so that every socket of the machine is seen.
//   --write-bus-policy          instead of running: lets the registration's host user send the
//                               rules-changed signal on the system bus (see HostUserBusPolicy.h)
//   --help                      instead of running: what the program is and its options
struct ExtensionArguments {
  std::string socketOwnerCgroup;
  bool writeBusPolicy = false;
  bool help = false;
};

// The text of --help, which the manual page is made from too.
[[nodiscard]] const char* extensionHelpText();

inline constexpr const char* kExtensionArgumentsErrorDomain =
    "io.veltrow.Forkgate.ExtensionArguments";

// The arguments after the program name; an unknown option, a missing value or an empty one is an
// error that names it.
[[nodiscard]] platform::Expected<ExtensionArguments> parseExtensionArguments(
    const std::vector<std::string>& arguments);

}  // namespace linuxhost
