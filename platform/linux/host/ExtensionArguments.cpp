/*
 * Holds the extension's help text and turns its command line into an ExtensionArguments value.
 * Parsing is one left-to-right pass that returns an error at the first bad argument, never a
 * partial result. It only records what was asked for; acting on it is left to the caller.
 */
#include "forkgate_linux/ExtensionArguments.h"

namespace linuxhost {

namespace {

platform::Error argumentError(const std::string& text) {
  // Every parse error carries code 0, so only the text tells them apart.
  return platform::Error{kExtensionArgumentsErrorDomain, 0, text};
}

}  // namespace

const char* extensionHelpText() {
  return R"(Usage: forkgate-extension [--socket-owner-cgroup DIR]
  or:  forkgate-extension --write-bus-policy

Routes every outgoing TCP and UDP flow of an application, by its bundle identifier, through the
VPN, directly on the physical interface, or nowhere (blocked), as the rules of the host
application say. Runs as root, as the systemd unit forkgate-extension.service, until SIGTERM or
Ctrl-C, which remove every rule it installed. forkgatectl(1) changes its rules and reads its log.

Options:
  --socket-owner-cgroup DIR  Watch the sockets of the processes of the cgroup v2 directory DIR
                             and below (by default the whole hierarchy, every socket).
  --write-bus-policy         Do not run: let the host user named in the registration send the
                             rules-changed signal on the system bus, as root may, by writing
                             /etc/dbus-1/system.d/io.veltrow.Forkgate.host-user.conf (removed
                             when the host user is root). The unit does this before every start.
  --help                     Show this text.

Files:
  /etc/forkgate/registration.json  The registration: the host user, the provider
                                   configuration, the VPN configurations; read at the start.
  /var/lib/forkgate/shared         The rules file and the activity log.
  /run/forkgate/provider.sock      The message channel of the host application.

Exit status: 0 after a clean stop, 3 when another instance runs, 64 for a bad argument.
The log goes to journald: journalctl -u forkgate-extension.
)";
}

platform::Expected<ExtensionArguments> parseExtensionArguments(
    const std::vector<std::string>& arguments) {
  ExtensionArguments parsed;
  // The list must come without the program name, which would be refused as unknown; an empty list
  // returns the defaults.
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& option = arguments[at];
    if (option == "--help") {
      // The pass goes on, so an unknown argument after --help still gives an error.
      parsed.help = true;
      continue;
    }
    if (option == "--write-bus-policy") {
      parsed.writeBusPolicy = true;
      continue;
    }
    if (option != "--socket-owner-cgroup") return argumentError("unknown argument " + option);
    // The size test comes first and keeps arguments[at + 1] inside the list when the option stands
    // last.
    if (at + 1 == arguments.size() || arguments[at + 1].empty()) {
      return argumentError(option + " needs a cgroup directory");
    }
    // Steps over the value so that the loop does not take it for an option: with the option at 0,
    // the directory is read at 1 and parsing resumes at 2. When the option is repeated, the last
    // directory wins.
    parsed.socketOwnerCgroup = arguments[++at];
  }
  return parsed;
}

}  // namespace linuxhost
