#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Mutex.h"

namespace forkgate {

// Tells the host application about direct flows that went through the VPN because there was no
// physical interface, by appending to "connection_failures.json" in the shared application-group
// container: at most one report per application every 30 seconds, the newest 50 kept.
//
// The cooldown is measured on the monotonic clock, so a wall clock set back does not mute the
// reports; the report itself carries the wall-clock time. One lock serialises the cooldown map,
// the container lookup and the file's read-modify-write, so concurrent reports neither
// interleave nor lose each other.
class DirectFailureReporter {
 public:
  static constexpr const char* applicationGroup = "group.io.veltrow.Forkgate";
  static constexpr const char* failureFileName = "connection_failures.json";
  static constexpr double failureNotificationCooldown = 30.0;
  static constexpr std::size_t maximumReports = 50;
  // A larger file is not read: it starts a new list.
  static constexpr std::size_t maximumFileBytes = 1024 * 1024;

  explicit DirectFailureReporter(platform::Logger logger) : logger_(std::move(logger)) {}

  void notifyDirectConnectionFailed(const std::string& bundleId, const std::string& host)
      EXCLUDES(lock_);

  // The container directory, looked up once and then kept, also when there is none.
  std::optional<std::string> sharedContainer() EXCLUDES(lock_);

  // How many applications have been reported since construction.
  std::size_t reportedApplicationCount() const EXCLUDES(lock_);

 private:
  const std::optional<std::string>& sharedContainerLocked() REQUIRES(lock_);
  // The file's text with the new report appended after the newest of the reports it holds.
  std::string fileWithNewReport(const std::string& path, const std::string& bundleId,
                                const std::string& host, platform::Date now) REQUIRES(lock_);

  const platform::Logger logger_;
  mutable platform::Mutex lock_;
  // Outer optional: whether the container was looked up yet; inner: the container, if any.
  std::optional<std::optional<std::string>> sharedContainer_ GUARDED_BY(lock_);
  std::unordered_map<std::string, platform::MonotonicTime> lastFailureNotificationTime_
      GUARDED_BY(lock_);
};

}  // namespace forkgate
