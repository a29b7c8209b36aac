#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Mutex.h"
#include "platform/PropertyList.h"

namespace linuxhost {

// What the host application's installer registers with the system, as one JSON object:
//
//   {
//     "hostUser": "alice",
//     "providerConfiguration": {"rules": {"com.example.app": "direct"}, "vpnConnected": true},
//     "vpnConfigurations": [
//       {"providerBundleIdentifier": "com.wireguard.macos.network-extension"}
//     ]
//   }
//
// Every member is optional and others are ignored. "hostUser" is the user the host application
// runs as, by name or uid, and must exist. "providerConfiguration" is the map the host
// application stored with the proxy's configuration. "vpnConfigurations" lists the installed
// VPN configurations, each with an optional "providerBundleIdentifier" and an optional
// "providerConfiguration". Configuration maps take any JSON but null: strings, booleans, whole
// numbers (integers), other numbers (reals), arrays and objects. "sharedFilesDirectory", an
// absolute path, is where the host keeps the rules file and the activity log: "shared" in the
// containers' base without it, and /tmp, where the design puts them, when it names /tmp (see
// LinuxFileSystemOptions::sharedFilesDirectory). "holdFlowsWithoutExtension", a boolean (false
// without it), makes the interception hold new flows back while the extension is not running
// after a crash (until the service manager has started it again), instead of letting them pass
// unjudged: for whom the kill switch and the blocks must hold across a crash, at the price of no
// new connection while it is down. A stop asked for (SIGTERM) removes the rules, and new flows
// pass then either way.
inline constexpr const char* kDefaultRegistrationPath = "/etc/forkgate/registration.json";

// A user as the system knows them; root unless the registration names another.
struct HostUser {
  std::string name = "root";
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  friend bool operator==(const HostUser&, const HostUser&) = default;
};

struct RegisteredVpnConfiguration {
  std::optional<std::string> providerBundleIdentifier;
  std::optional<platform::PlistDictionary> providerConfiguration;
};

// A default registration is what the system runs with when there is none: the host user is
// root, the proxy has no provider configuration, and no VPN configuration is installed.
struct Registration {
  HostUser hostUser;
  std::optional<platform::PlistDictionary> providerConfiguration;
  std::vector<RegisteredVpnConfiguration> vpnConfigurations;
  std::optional<std::string> sharedFilesDirectory;
  bool holdFlowsWithoutExtension = false;
};

// Decodes a registration document; the error describes the first thing wrong with it.
platform::Expected<Registration> parseRegistration(std::string_view json);

// Reads the registration at `path` (at most 1 MiB). It decides who may steer the extension, so
// only a regular file that root owns and that no group or other user may write is taken, not
// through a symbolic link, in a directory that no one but root can change (every directory from
// "/" down root's and writable by no group or other user, a sticky one such as /tmp aside; see
// TrustedDirectory.h). Anything else, a missing file included, is one log line and the default
// registration.
Registration readRegistration(const std::string& path);

// The registration, read once at its first use (the extension's start), so that its log line
// reaches the system's log.
class RegistrationSource {
 public:
  explicit RegistrationSource(std::string path) : path_(std::move(path)) {}

  const Registration& registration() EXCLUDES(mutex_);

 private:
  const std::string path_;
  platform::Mutex mutex_;
  std::optional<Registration> registration_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
