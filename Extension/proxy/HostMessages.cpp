// The provider's side of the host application's messages: the entry point the system calls, and
// what the requests read and change.
#include <algorithm>

#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

namespace {

constexpr const char* activityLogFilePath = "/tmp/io.veltrow.Forkgate.activitylog.json";

}  // namespace

void TransparentProxyProvider::handleAppMessage(
    platform::Data messageData, std::function<void(std::optional<platform::Data>)> completion) {
  appMessages_.handleAppMessage(messageData, completion);
}

std::size_t TransparentProxyProvider::ruleCount() const {
  return routingTable_.load()->routingRules.size();
}

std::vector<std::string> TransparentProxyProvider::newestActivityBundleIds(
    std::size_t count) const {
  std::vector<std::string> bundleIds;
  const std::size_t first = activityLog_.size() - std::min(count, activityLog_.size());
  for (std::size_t index = first; index < activityLog_.size(); ++index) {
    bundleIds.push_back(activityLog_[index].bundleId);
  }
  return bundleIds;
}

void TransparentProxyProvider::clearActivityLog() {
  activityLog_.clear();
  // A link at the path is removed itself; a missing file is no failure of the clear.
  (void)platform::currentSystem().files().removeItem(activityLogFilePath);
}

}  // namespace forkgate
