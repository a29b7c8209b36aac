#include "control/ActivityLogFile.h"

#include <string>
#include <utility>

#include "control/IpcMessages.h"
#include "platform/Files.h"
#include "platform/System.h"

namespace forkgate {

void ActivityLogFile::apply(Change change) {
  std::optional<std::string> bytes;
  if (change.entries) bytes = encodeJson(ActivityLogResponseIPC{std::move(*change.entries)});
  platform::FileSystem& files = platform::currentSystem().files();
  platform::MutexLock guard(lock_);
  if (change.sequence < appliedSequence_) return;
  if (!bytes) {
    // A link at the path is removed itself; a missing file is no failure of the clear.
    (void)files.removeItem(path);
    appliedSequence_ = change.sequence;
    return;
  }
  platform::Expected<void> written = files.writeFileAtomically(path, *bytes, permissions);
  if (const platform::Error* error = written.errorIfPresent()) {
    logger_.error("Failed to write activity log file: %{public}s", error->localizedDescription);
    return;
  }
  appliedSequence_ = change.sequence;
}

}  // namespace forkgate
