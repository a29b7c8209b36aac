#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "forkgate_linux/LinuxBundleReader.h"
#include "forkgate_linux/LinuxProcessInfo.h"
#include "forkgate_linux/LinuxSystem.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/System.h"

namespace forkgate_test {

// What a test says about a process in place of /proc: its parent, its executable, or both.
struct ProcessFacts {
  std::optional<std::int32_t> parentPid = std::nullopt;
  std::optional<std::string> executablePath = std::nullopt;
};

// /proc, except for the facts a test gives for some processes. Immutable, so any thread may ask.
class ProcessInfoWithOverrides : public platform::ProcessInfo {
 public:
  explicit ProcessInfoWithOverrides(std::map<std::int32_t, ProcessFacts> facts)
      : facts_(std::move(facts)) {}

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) override {
    const auto found = facts_.find(pid);
    if (found == facts_.end() || !found->second.executablePath) {
      return real_.pidPath(pid, buffer, bufferSize);
    }
    const std::string& path = *found->second.executablePath;
    if (path.size() >= bufferSize) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
  }

  int pidInfo(std::int32_t pid, int flavor, std::uint64_t arg, void* buffer,
              int bufferSize) override {
    const auto found = facts_.find(pid);
    if (found == facts_.end() || !found->second.parentPid) {
      return real_.pidInfo(pid, flavor, arg, buffer, bufferSize);
    }
    if (flavor != platform::PROC_PIDTBSDINFO || bufferSize < platform::PROC_PIDTBSDINFO_SIZE) {
      return 0;
    }
    std::memset(buffer, 0, platform::PROC_PIDTBSDINFO_SIZE);
    const auto parent = static_cast<std::uint32_t>(*found->second.parentPid);
    std::memcpy(static_cast<std::uint8_t*>(buffer) + platform::PROC_BSDINFO_PPID_OFFSET, &parent,
                sizeof parent);
    return platform::PROC_PIDTBSDINFO_SIZE;
  }

 private:
  const std::map<std::int32_t, ProcessFacts> facts_;
  linuxhost::LinuxProcessInfo real_;
};

// Bundle directories on disk, plus the ones a test declares with their identifiers. Immutable.
class BundleReaderWithOverrides : public platform::BundleReader {
 public:
  explicit BundleReaderWithOverrides(std::map<std::string, std::string> identifierOfDirectory)
      : identifierOfDirectory_(std::move(identifierOfDirectory)) {}

  std::optional<platform::BundleInfo> openBundle(const std::string& directoryPath) override {
    const auto found = identifierOfDirectory_.find(directoryPath);
    if (found == identifierOfDirectory_.end()) return real_.openBundle(directoryPath);
    return platform::BundleInfo{found->second};
  }

 private:
  const std::map<std::string, std::string> identifierOfDirectory_;
  linuxhost::LinuxBundleReader real_;
};

// The pieces a test answers itself; a null piece is the real one.
struct SystemOverrides {
  platform::FileSystem* files = nullptr;
  platform::ProcessInfo* processes = nullptr;
  platform::BundleReader* bundles = nullptr;
  platform::VpnPreferences* vpnPreferences = nullptr;
  platform::NetworkStack* network = nullptr;
  platform::DarwinNotificationCenter* notifications = nullptr;
};

// The real Linux system (dispatch on real threads, the clock, UUIDs, /proc, bundles on disk),
// with the test's log sink and whatever pieces the test overrides. The overrides must outlive
// it; its destruction stops the dispatcher before anything else goes.
class LinuxSystemWithOverrides : public platform::System {
 public:
  LinuxSystemWithOverrides(platform::LogSink& logSink, SystemOverrides overrides)
      : logSink_(logSink), overrides_(overrides) {}

  platform::Dispatcher& dispatcher() override { return real_.dispatcher(); }
  platform::WallClock& clock() override { return real_.clock(); }
  platform::MonotonicClock& monotonicClock() override { return real_.monotonicClock(); }
  platform::UuidSource& uuids() override { return real_.uuids(); }
  platform::LogSink& logSink() override { return logSink_; }
  platform::FileSystem& files() override { return pick(overrides_.files, real_.files()); }
  platform::ProcessInfo& processes() override {
    return pick(overrides_.processes, real_.processes());
  }
  platform::BundleReader& bundles() override { return pick(overrides_.bundles, real_.bundles()); }
  platform::InterfaceAddressList& interfaceAddresses() override {
    return real_.interfaceAddresses();
  }
  platform::DarwinNotificationCenter& notifications() override {
    return pick(overrides_.notifications, real_.notifications());
  }
  platform::VpnPreferences& vpnPreferences() override {
    return pick(overrides_.vpnPreferences, real_.vpnPreferences());
  }
  platform::NetworkStack& network() override { return pick(overrides_.network, real_.network()); }
  platform::ExtensionHost& extensionHost() override { return real_.extensionHost(); }

 private:
  template <class Piece>
  static Piece& pick(Piece* replacement, Piece& real) {
    return replacement ? *replacement : real;
  }

  platform::LogSink& logSink_;
  const SystemOverrides overrides_;
  linuxhost::LinuxSystem real_;
};

}  // namespace forkgate_test
