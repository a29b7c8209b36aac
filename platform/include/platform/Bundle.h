#pragma once

#include <optional>
#include <string>

namespace platform {

// What opening a directory as a bundle yields: it opened, and may or may not have an identifier.
struct BundleInfo {
  std::optional<std::string> bundleIdentifier;
};

class BundleReader {
 public:
  virtual ~BundleReader() = default;
  // Absent when the directory does not open as a bundle.
  [[nodiscard]] virtual std::optional<BundleInfo> openBundle(const std::string& directoryPath) = 0;
};

// NSBundle's initWithURL: and bundleIdentifier, on the installed platform.
class NSBundle {
 public:
  [[nodiscard]] static std::optional<NSBundle> bundleWithPath(const std::string& directoryPath);
  const std::optional<std::string>& bundleIdentifier() const { return info_.bundleIdentifier; }

 private:
  explicit NSBundle(BundleInfo info) : info_(std::move(info)) {}
  BundleInfo info_;
};

}  // namespace platform
