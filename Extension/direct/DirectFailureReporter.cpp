/*
 * Records failed direct connections in a JSON file in the shared container. A report passes the
 * cooldown check, then the container lookup, then a read of the old file, whose usable reports are
 * trimmed and extended before the whole text is written back. The lock is held from the cooldown
 * check to the end of the write, so slow file work also delays other callers of the same object.
 */
#include "direct/DirectFailureReporter.h"

#include <cerrno>
#include <utility>

#include <nlohmann/json.hpp>

#include "control/JsonCoding.h"
#include "direct/ConnectionFailuresFile.h"
#include "platform/Files.h"
#include "platform/System.h"

namespace forkgate {

void DirectFailureReporter::notifyDirectConnectionFailed(const std::string& bundleId,
                                                         const std::string& host) {
  const platform::MonotonicTime now = platform::monotonicNow();
  platform::MutexLock lock(lock_);
  const auto last = lastFailureNotificationTime_.find(bundleId);
  // An application without an entry passes at once. At 29.9 s after its last report a new one is
  // dropped, at 30.0 s it passes. A dropped report leaves the stored time alone, so a steady run
  // of failures cannot extend the cooldown.
  if (last != lastFailureNotificationTime_.end() &&
      now.secondsSince(last->second) < failureNotificationCooldown) {
    return;
  }
  // Set before the file work, so a failed write starts the cooldown too.
  lastFailureNotificationTime_.insert_or_assign(bundleId, now);
  logger_.error("Direct connection failed for %s -> %s", bundleId, host);

  const std::optional<std::string>& container = sharedContainerLocked();
  if (!container) return;
  const std::string path = *container + "/" + failureFileName;
  const std::string text = fileWithNewReport(path, bundleId, host, platform::currentDate());
  // Rewritten in place, since the host application may watch the file; the write refuses a
  // link at the path. A failure is not retried: the next report rewrites the file whole.
  (void)platform::currentSystem().files().writeFileInPlace(path, text);
}

std::string DirectFailureReporter::fileWithNewReport(const std::string& path,
                                                     const std::string& bundleId,
                                                     const std::string& host, platform::Date now) {
  nlohmann::json reports = nlohmann::json::array();
  platform::Expected<platform::FileContents> file =
      platform::currentSystem().files().readFileNoFollowUpTo(path, maximumFileBytes);
  if (const platform::Error* error = file.errorIfPresent()) {
    // Each failure below leaves the list empty, so the new report starts a fresh file. A missing
    // file (ENOENT) is the normal first use and is not logged.
    if (error->domain == platform::NSPOSIXErrorDomain && error->code == EFBIG) {
      logger_.error("Starting a new connection failures file: %{public}s",
                    "the file is larger than 1 MiB");
    } else if (error->domain != platform::NSPOSIXErrorDomain || error->code != ENOENT) {
      logger_.error("Starting a new connection failures file: %{public}s",
                    error->localizedDescription);
    }
  } else if (!file->info.isRegularFile) {
    logger_.error("Starting a new connection failures file: %{public}s", "not a regular file");
  } else {
    platform::Expected<nlohmann::json> decoded = decodeConnectionFailures(file->bytes);
    if (decoded) {
      reports = std::move(*decoded);
    } else {
      logger_.error("Starting a new connection failures file: %{public}s",
                    decoded.error().localizedDescription);
    }
  }
  // Makes room for the report appended below, dropping from the front, where the oldest are: 50
  // held reports lose 1, 60 lose 11, and both end at 50. The condition also keeps the iterator
  // subtraction within the array.
  if (reports.size() > maximumReports - 1) {
    reports.erase(reports.begin(), reports.end() - (maximumReports - 1));
  }
  reports.push_back(nlohmann::json{
      {"bundleId", bundleId}, {"host", host}, {"timestamp", platform::iso8601UtcString(now)}});
  return compactJsonText(reports);
}

std::optional<std::string> DirectFailureReporter::sharedContainer() {
  platform::MutexLock lock(lock_);
  return sharedContainerLocked();
}

// The reference points into guarded state, so it may be used only while the lock is held;
// sharedContainer() hands out a copy instead.
const std::optional<std::string>& DirectFailureReporter::sharedContainerLocked() {
  if (!sharedContainer_) {
    sharedContainer_ = platform::currentSystem().files().containerPath(applicationGroup);
  }
  return *sharedContainer_;
}

std::size_t DirectFailureReporter::reportedApplicationCount() const {
  platform::MutexLock lock(lock_);
  // Entries are not removed, so this counts distinct bundle ids, including those whose report
  // never reached the file.
  return lastFailureNotificationTime_.size();
}

}  // namespace forkgate
