/*
 * Answers bundle lookups from a table keyed by directory path, where adding a path again replaces
 * its identifier. Lookups are noted in opened_ whether or not they succeed.
 */
#include "sim/SimBundleReader.h"

namespace sim {

void SimBundleReader::addBundle(std::string directoryPath, std::optional<std::string> identifier) {
  bundles_.insert_or_assign(std::move(directoryPath), std::move(identifier));
}

void SimBundleReader::removeBundle(const std::string& directoryPath) {
  bundles_.erase(directoryPath);
}

std::optional<platform::BundleInfo> SimBundleReader::openBundle(const std::string& directoryPath) {
  opened_.push_back(directoryPath);
  auto it = bundles_.find(directoryPath);
  if (it == bundles_.end()) return std::nullopt;
  // A known bundle without an identifier still gives a BundleInfo, unlike an unknown path.
  return platform::BundleInfo{it->second};
}

}  // namespace sim
