#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "core/BundleIdSet.h"
#include "platform/Mutex.h"

namespace forkgate {

// Audit token (its raw bytes) to the application identifier found for it. Bounded the blunt way:
// the store that would meet the limit first empties the whole cache. Every operation is atomic
// with respect to the others, so a lookup on a flow thread sees the cache before or after a
// store or a clear, never halfway.
class ProcessCache {
 public:
  explicit ProcessCache(std::size_t maxSize) : maxSize_(maxSize) {}

  [[nodiscard]] std::optional<std::string> lookup(std::span<const std::uint8_t> auditToken) const
      EXCLUDES(mutex_);
  // Empties the cache first when it holds maxSize entries or more.
  void store(std::span<const std::uint8_t> auditToken, std::string bundleId) EXCLUDES(mutex_);
  void clear() EXCLUDES(mutex_);
  [[nodiscard]] std::size_t size() const EXCLUDES(mutex_);
  std::size_t maxSize() const { return maxSize_; }

 private:
  static std::string_view keyOf(std::span<const std::uint8_t> auditToken) {
    return {reinterpret_cast<const char*>(auditToken.data()), auditToken.size()};
  }

  const std::size_t maxSize_;
  mutable platform::Mutex mutex_;
  std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>> entries_
      GUARDED_BY(mutex_);
};

}  // namespace forkgate
