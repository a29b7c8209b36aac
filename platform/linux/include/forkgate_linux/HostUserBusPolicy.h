#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "forkgate_linux/Registration.h"
#include "platform/Error.h"

namespace linuxhost {

// Who may send the rules-changed signal on the system bus. The packaged policy
// (/usr/share/dbus-1/system.d/io.veltrow.Forkgate.conf) denies it to every user but root; the
// host user gets the same right from a policy file of its own that follows the registration, so
// that the registration's "hostUser" is the one place that names the host user. The extension's
// unit writes it before every start (forkgate-extension --write-bus-policy); a package writes it
// at its configuration.
inline constexpr const char* kHostUserBusPolicyPath =
    "/etc/dbus-1/system.d/io.veltrow.Forkgate.host-user.conf";

// The policy that lets the user with this uid send rulesChanged and nothing else of the interface.
// By uid, so that no name from the user database lands in the XML.
[[nodiscard]] std::string hostUserBusPolicy(std::uint32_t uid);

enum class BusPolicyChange { unchanged, written, removed };

// Puts the host user's policy at `path` (mode 0644, replaced whole, written only when it
// differs), or removes the file when the host user is root, whom the packaged policy already
// allows. The directory is made (0755) when missing below an existing parent.
[[nodiscard]] platform::Expected<BusPolicyChange> applyHostUserBusPolicy(const HostUser& hostUser,
                                                                         const std::string& path);

// Asks the system bus to read its configuration again (ReloadConfig), so that a changed policy
// holds before the call returns; the bus also notices the file by itself a moment later.
[[nodiscard]] platform::Expected<void> reloadSystemBusConfiguration();

}  // namespace linuxhost

namespace linuxhost {

// forkgate-extension --write-bus-policy: the host user of the registration at `registrationPath`
// (read as the extension reads it) gets its policy at `policyPath`, and the bus reloads when the
// file changed. One line on `out` says what holds now; a failure to write is one line on `err`
// and status 1. A bus that cannot be reached is only a note: it reads the file when it starts.
[[nodiscard]] int writeRegisteredBusPolicy(const std::string& registrationPath,
                                           const std::string& policyPath, std::FILE* out,
                                           std::FILE* err);

}  // namespace linuxhost
