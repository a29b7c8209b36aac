#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "forkgate_linux/LinuxProcessInfo.h"
#include "interception/SocketOwners.h"
#include "platform/Bundle.h"
#include "platform/Mutex.h"

namespace linuxhost {

inline constexpr std::size_t kAuditTokenSize = 32;
using AuditToken = std::array<std::uint8_t, kAuditTokenSize>;

// What a provider flow carries about the application behind it.
struct FlowSourceIdentity {
  AuditToken auditToken{};
  std::string signingIdentifier;
};

// Eight 32-bit words in the machine's byte order, zero but for: word 1 the effective user id,
// word 5 the pid, word 7 the low 32 bits of the start time in clock ticks since boot (the full
// value repeats after 2^32 ticks, about 497 days at 100 ticks a second; a pid is reused far
// sooner than that, and the tokens of two processes then differ in word 7).
AuditToken auditTokenOf(const SocketOwner& owner);

// The CFBundleIdentifier of the innermost ".app" directory holding the executable that has one
// (Info.plist read with the bundle reader), else the executable's file name, else empty (no
// path: the system then takes the flow for a system process).
std::string signingIdentifierOf(const std::string& executablePath, platform::BundleReader& bundles);

// The identity of a flow, for the extension host, which also has the process remembered so that
// the system resolves the token's pid to it even after it has exited.
//
// A process keeps the signing identifier it had at its first flow, as a code signature is fixed
// when the program starts: its later flows are named without reading its bundle again. The key
// is what names one run of one program, the pid with the process's start time and the
// executable's path (an exec keeps the pid and the start time, not the path). Bounded the blunt
// way: the process that would go beyond kMaximumIdentified empties the record first.
class FlowSourceIdentities {
 public:
  static constexpr std::size_t kMaximumIdentified = 4096;

  FlowSourceIdentities(platform::BundleReader& bundles, LinuxProcessInfo& processes)
      : bundles_(bundles), processes_(processes) {}

  [[nodiscard]] FlowSourceIdentity identify(const SocketOwner& owner) EXCLUDES(mutex_);

 private:
  platform::BundleReader& bundles_;
  LinuxProcessInfo& processes_;
  platform::Mutex mutex_;
  // By the run's pid, start time and path, written as one text.
  std::unordered_map<std::string, std::string> identified_ GUARDED_BY(mutex_);
};

}  // namespace linuxhost
