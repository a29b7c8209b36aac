#include "forkgate_linux/LinuxProcessInfo.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "process/ProcessStat.h"

namespace linuxhost {

namespace {

bool isPathRequest(std::int32_t pid, const char* buffer, std::uint32_t bufferSize) {
  if (pid > 0 && buffer != nullptr && bufferSize > 0) return true;
  errno = EINVAL;
  return false;
}

// Pid 0 passes here, unlike in isPathRequest; with no record for it, readProcessStat refuses it
// and the caller gets ESRCH, not EINVAL.
bool isBsdInfoRequest(std::int32_t pid, int flavor, const void* buffer, int bufferSize) {
  if (pid >= 0 && flavor == platform::PROC_PIDTBSDINFO && buffer != nullptr &&
      bufferSize >= platform::PROC_PIDTBSDINFO_SIZE) {
    return true;
  }
  errno = EINVAL;
  return false;
}

// The bound leaves room for the terminator, which the result doesn't count: a 10-byte path needs a
// buffer of 11 and returns 10.
int copyPath(const std::string& path, char* buffer, std::uint32_t bufferSize) {
  if (path.size() >= bufferSize) {
    errno = ENAMETOOLONG;
    return 0;
  }
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  return static_cast<int>(path.size());
}

int writeBsdInfo(std::int32_t pid, std::uint32_t parent, void* buffer) {
  auto* record = static_cast<unsigned char*>(buffer);
  // Every field but the two ids reads as zero. The ids go in by memcpy because the buffer need not
  // be aligned for them.
  std::memset(record, 0, platform::PROC_PIDTBSDINFO_SIZE);
  const auto pidField = static_cast<std::uint32_t>(pid);
  std::memcpy(record + platform::PROC_BSDINFO_PID_OFFSET, &pidField, sizeof pidField);
  std::memcpy(record + platform::PROC_BSDINFO_PPID_OFFSET, &parent, sizeof parent);
  return platform::PROC_PIDTBSDINFO_SIZE;
}

}  // namespace

int LinuxProcessInfo::pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) {
  if (!isPathRequest(pid, buffer, bufferSize)) return 0;
  RememberedProcess record;
  switch (rememberedFor(pid, record)) {
    case Remembered::answers:
      // A record without a path settles nothing here: break leaves the switch and /proc is asked.
      if (record.executablePath.empty()) break;
      return copyPath(record.executablePath, buffer, bufferSize);
    case Remembered::pidReused:
      errno = ESRCH;
      return 0;
    case Remembered::none:
      break;
  }
  const std::optional<std::string> path = readExecutablePath(procRoot_, pid);
  if (!path) return 0;
  return copyPath(*path, buffer, bufferSize);
}

int LinuxProcessInfo::pidInfo(std::int32_t pid, int flavor, std::uint64_t /*arg*/, void* buffer,
                              int bufferSize) {
  if (!isBsdInfoRequest(pid, flavor, buffer, bufferSize)) return 0;
  RememberedProcess record;
  switch (rememberedFor(pid, record)) {
    case Remembered::answers:
      return writeBsdInfo(pid, static_cast<std::uint32_t>(record.parent), buffer);
    case Remembered::pidReused:
      errno = ESRCH;
      return 0;
    case Remembered::none:
      break;
  }
  const std::optional<ProcessStat> stat = readProcessStat(procRoot_, pid);
  if (!stat) {
    errno = ESRCH;
    return 0;
  }
  return writeBsdInfo(pid, static_cast<std::uint32_t>(parentOf(pid, stat->startTime, stat->parent)),
                      buffer);
}

pid_t LinuxProcessInfo::parentOf(pid_t pid, std::uint64_t startTime,
                                 std::uint32_t statParent) const {
  if (parentOf_) {
    if (const std::optional<pid_t> known = parentOf_(pid, startTime)) return *known;
  }
  return static_cast<pid_t>(statParent);
}

std::optional<platform::CodeIdentity> LinuxProcessInfo::codeIdentity(std::int32_t pid) {
  if (!identifyRun_ || pid <= 0) return std::nullopt;
  RememberedProcess record;
  switch (rememberedFor(pid, record)) {
    case Remembered::answers:
      if (record.code) return record.code;
      break;
    case Remembered::pidReused:
      return platform::CodeIdentity{};
    case Remembered::none:
      break;
  }
  const std::optional<ProcessStat> stat = readProcessStat(procRoot_, pid);
  if (!stat) return platform::CodeIdentity{};
  if (record.pid != pid || record.startTime != stat->startTime) {
    record = RememberedProcess{pid,
                               stat->startTime,
                               parentOf(pid, stat->startTime, stat->parent),
                               readExecutablePath(procRoot_, pid).value_or(std::string()),
                               {}};
  }
  record.code = identifyRun_(pid, record.startTime, record.executablePath);
  if (!record.code) return platform::CodeIdentity{};
  const platform::CodeIdentity code = *record.code;
  keep(std::move(record), /*ofFlow=*/false);
  return code;
}

void LinuxProcessInfo::remember(RememberedProcess process) { keep(std::move(process), true); }

void LinuxProcessInfo::keep(RememberedProcess process, bool ofFlow) {
  const platform::MutexLock lock(mutex_);
  const pid_t pid = process.pid;
  const auto [entry, added] =
      remembered_.insert_or_assign(pid, Record{std::move(process), now_(), ofFlow});
  if (!added) return;
  rememberedOrder_.push_back(pid);
  if (rememberedOrder_.size() > kMaximumRemembered) {
    remembered_.erase(rememberedOrder_.front());
    rememberedOrder_.pop_front();
  }
}

LinuxProcessInfo::Remembered LinuxProcessInfo::rememberedFor(pid_t pid, RememberedProcess& record) {
  std::chrono::steady_clock::time_point checkedAt;
  bool ofFlow = true;
  {
    const platform::MutexLock lock(mutex_);
    const auto found = remembered_.find(pid);
    if (found == remembered_.end()) return Remembered::none;
    record = found->second.process;
    checkedAt = found->second.checkedAt;
    ofFlow = found->second.ofFlow;
  }
  const std::chrono::steady_clock::time_point now = now_();
  if (ofFlow && now - checkedAt < kCheckedFor) return Remembered::answers;
  const std::optional<ProcessStat> live = readProcessStat(procRoot_, pid);
  if (!live && !ofFlow) return Remembered::none;
  if (live && live->startTime != record.startTime) return Remembered::pidReused;
  const platform::MutexLock lock(mutex_);
  const auto found = remembered_.find(pid);
  if (found != remembered_.end() && found->second.process.startTime == record.startTime) {
    found->second.checkedAt = now;
  }
  return Remembered::answers;
}

}  // namespace linuxhost
