/*
 * Keeps simulated processes by pid and answers queries about them in the binary layouts that
 * callers decode. The lookups share find, and the two query calls return 0 on failure and a byte
 * count on success.
 */
#include "sim/SimProcessTable.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::size_t kAuditTokenWords = 8;
constexpr std::size_t kEuidWord = 1;
constexpr std::size_t kPidWord = 5;

// memcpy writes in host byte order and puts no alignment demand on the offset.
void putWord(void* record, std::size_t offset, std::uint32_t value) {
  std::memcpy(static_cast<std::uint8_t*>(record) + offset, &value, sizeof value);
}

}  // namespace

// The token has 8 words of 4 bytes, 32 in all: euid fills bytes 4 to 7, pid bytes 20 to 23, and
// the rest stay zero.
platform::Data auditTokenFor(std::int32_t pid, std::uint32_t euid) {
  platform::Data token(kAuditTokenWords * sizeof(std::uint32_t), 0);
  putWord(token.data(), kEuidWord * sizeof(std::uint32_t), euid);
  putWord(token.data(), kPidWord * sizeof(std::uint32_t), static_cast<std::uint32_t>(pid));
  return token;
}

void SimProcessTable::addProcess(SimProcess process) {
  const std::int32_t pid = process.pid;
  // Adding a pid that is already present replaces the earlier process.
  processes_.insert_or_assign(pid, std::move(process));
}

void SimProcessTable::removeProcess(std::int32_t pid) { processes_.erase(pid); }

// The pointer refers into processes_, so it must not be used after that process is removed.
const SimProcess* SimProcessTable::find(std::int32_t pid) const {
  auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : &it->second;
}

platform::Data SimProcessTable::auditTokenForPid(std::int32_t pid) const {
  const SimProcess* process = find(pid);
  return auditTokenFor(pid, process ? process->euid : 0);
}

int SimProcessTable::pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferSize) {
  const SimProcess* process = find(pid);
  // A cut path would name another directory, so a path that does not fit is a failure.
  if (!process || !process->path || buffer == nullptr || process->path->size() >= bufferSize) {
    return 0;
  }
  const std::size_t length = process->path->size();
  std::memcpy(buffer, process->path->data(), length);
  buffer[length] = '\0';
  // The length leaves out the terminator: a path of 10 characters needs a buffer of 11 and returns
  // 10.
  return static_cast<int>(length);
}

int SimProcessTable::pidInfo(std::int32_t pid, int flavor, std::uint64_t /*arg*/, void* buffer,
                             int bufferSize) {
  const SimProcess* process = find(pid);
  if (!process || flavor != platform::PROC_PIDTBSDINFO ||
      bufferSize != platform::PROC_PIDTBSDINFO_SIZE || buffer == nullptr) {
    return 0;
  }
  // Fields other than the two pids read as zero, whatever the buffer held before.
  std::memset(buffer, 0, platform::PROC_PIDTBSDINFO_SIZE);
  putWord(buffer, platform::PROC_BSDINFO_PID_OFFSET, static_cast<std::uint32_t>(process->pid));
  putWord(buffer, platform::PROC_BSDINFO_PPID_OFFSET, static_cast<std::uint32_t>(process->ppid));
  return platform::PROC_PIDTBSDINFO_SIZE;
}

}  // namespace sim
