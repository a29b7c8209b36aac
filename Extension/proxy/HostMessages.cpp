// The provider's side of the host application's messages: the entry point the system calls, and
// what the requests read and change.
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

void TransparentProxyProvider::handleAppMessage(
    platform::Data messageData, std::function<void(std::optional<platform::Data>)> completion) {
  appMessages_.handleAppMessage(messageData, completion);
}

std::size_t TransparentProxyProvider::ruleCount() const {
  return routingTable_.load()->routingRules.size();
}

std::vector<std::string> TransparentProxyProvider::newestActivityBundleIds(
    std::size_t count) const {
  return activityLog_->newestBundleIds(count);
}

void TransparentProxyProvider::clearActivityLog() { activityLog_->clear(); }

}  // namespace forkgate
