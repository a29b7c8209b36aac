/*
 * Guards a bounded map with one mutex and hands out copies, so no caller keeps a reference into
 * entries that another thread may erase.
 */
#include "identity/ProcessCache.h"

namespace forkgate {

std::optional<std::string> ProcessCache::lookup(std::span<const std::uint8_t> auditToken) const {
  platform::MutexLock lock(mutex_);
  auto found = entries_.find(keyOf(auditToken));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void ProcessCache::store(std::span<const std::uint8_t> auditToken, std::string bundleId) {
  platform::MutexLock lock(mutex_);
  // With a limit of 1000, storing a 1001st token drops the 1000 held and leaves one.
  if (entries_.size() >= maxSize_) entries_.clear();
  entries_.insert_or_assign(std::string(keyOf(auditToken)), std::move(bundleId));
}

void ProcessCache::clear() {
  platform::MutexLock lock(mutex_);
  entries_.clear();
}

std::size_t ProcessCache::size() const {
  platform::MutexLock lock(mutex_);
  return entries_.size();
}

}  // namespace forkgate
