#pragma once

#include <string>

#include "platform/Error.h"

namespace forkgatectl {

// What forkgatectl's exit status tells a script; docs/using.md lists them too.
enum ExitCode : int {
  kExitSuccess = 0,
  // The extension answered with an error, or had no answer.
  kExitExtensionError = 1,
  // The command line is wrong: an unknown command, option, decision or bundle identifier.
  kExitUsage = 2,
  // A file cannot be used: missing where it must exist, unreadable, malformed or untrusted.
  kExitBadFile = 3,
  // The caller is neither root nor the registered host user.
  kExitNotPermitted = 4,
  // The rules file was changed but the rules-changed signal could not be sent.
  kExitNotSignalled = 5,
  // The message channel refused the request (not the host user, too large, stalled, busy).
  kExitRefused = 6,
  // The extension cannot be reached: no channel socket, or the connection ended early.
  kExitUnreachable = 7,
  // Another change of the rules file held its lock for too long.
  kExitBusy = 8,
  // Something else failed (writing a file, watching a link).
  kExitFailure = 9,
};

inline constexpr const char* kCtlErrorDomain = "io.veltrow.Forkgate.ctl";

// An error that ends the command with `code` and says `message` on standard error.
inline platform::Error ctlError(ExitCode code, std::string message) {
  return platform::Error{kCtlErrorDomain, code, std::move(message)};
}

}  // namespace forkgatectl
