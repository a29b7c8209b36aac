#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bundle.h"

namespace sim {

// Bundle directories and their identifiers. A directory that was never added does not open.
class SimBundleReader : public platform::BundleReader {
 public:
  // A directory added with no identifier opens as a bundle that has none.
  void addBundle(std::string directoryPath, std::optional<std::string> identifier);
  void removeBundle(const std::string& directoryPath);

  std::optional<platform::BundleInfo> openBundle(const std::string& directoryPath) override;
  // Every directory that was asked for, in order.
  const std::vector<std::string>& openedPaths() const { return opened_; }
  // Empties that list, which otherwise grows with every open of a long run.
  void forgetOpenedPaths() { opened_.clear(); }

 private:
  std::map<std::string, std::optional<std::string>> bundles_;
  std::vector<std::string> opened_;
};

}  // namespace sim
