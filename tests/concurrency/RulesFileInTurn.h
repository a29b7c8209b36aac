#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Error.h"
#include "platform/Files.h"
#include "proxy/SharedRulesFile.h"

namespace forkgate_test {

// The shared rules file, rewritten by the host application with the given contents in turn
// between any two reads; owned by root and writable by root alone, so it is trusted. No other
// file exists, and nothing can be written or removed: the real /tmp is never touched.
class RulesFileInTurn : public platform::FileSystem {
 public:
  explicit RulesFileInTurn(std::vector<std::string> contents) : contents_(std::move(contents)) {}

  platform::Expected<platform::FileContents> readFileNoFollow(const std::string& path) override {
    if (path != forkgate::sharedRulesFilePath) return platform::posixError(ENOENT);
    const std::string& bytes =
        contents_[reads_.fetch_add(1, std::memory_order_relaxed) % contents_.size()];
    return platform::FileContents{bytes,
                                  {.isRegularFile = true, .permissions = 0644, .ownerUserId = 0}};
  }
  platform::Expected<void> writeFileAtomically(const std::string&, std::string_view,
                                               std::uint32_t) override {
    return platform::posixError(EROFS);
  }
  platform::Expected<void> writeFileInPlace(const std::string&, std::string_view) override {
    return platform::posixError(EROFS);
  }
  platform::Expected<void> removeItem(const std::string&) override {
    return platform::posixError(EROFS);
  }
  std::optional<std::string> containerPath(const std::string&) override { return std::nullopt; }
  std::uint32_t hostApplicationUserId() override { return 501; }

 private:
  const std::vector<std::string> contents_;
  std::atomic<unsigned> reads_{0};
};

}  // namespace forkgate_test
