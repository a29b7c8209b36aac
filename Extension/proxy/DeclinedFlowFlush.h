#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Log.h"
#include "platform/NETransparentProxyProvider.h"

namespace forkgate {

// Flows the proxy declined are carried by the system outside its reach; a new application of
// the proxy's settings makes the system hand them over again. The flush applies the settings
// with one extra rule (the sentinel) and then the clean settings, retrying that last step once.
// Nothing waits for it; a flush asked for while one is under way is dropped, not queued.
class DeclinedFlowFlush {
 public:
  using SettingsFactory =
      std::function<std::shared_ptr<platform::NETransparentProxyNetworkSettings>()>;

  // `createProxySettings` builds fresh clean settings at every call.
  DeclinedFlowFlush(platform::Logger logger, SettingsFactory createProxySettings);

  // Returns at once; the later steps run in the settings completions. `provider` applies the
  // settings and owns this flush: the sentinel's completion holds it weakly and ends silently
  // once it is gone, the restores hold it until they have finished.
  void flushDeclinedFlows(const std::shared_ptr<platform::NETransparentProxyProvider>& provider);

  bool isFlushing() const { return isFlushingDeclinedFlows_.load(); }

  // TCP outbound to 127.255.255.254 port 0, prefix 32: a rule that matches no real flow but
  // makes the settings differ from the clean ones.
  static std::shared_ptr<platform::NENetworkRule> makeSentinelRule();

 private:
  void sentinelApplied(const std::shared_ptr<platform::NETransparentProxyProvider>& provider,
                       const std::optional<platform::Error>& error);
  void restoreFinished(const std::shared_ptr<platform::NETransparentProxyProvider>& provider,
                       const std::optional<platform::Error>& error);
  void retryFinished(const std::optional<platform::Error>& error);

  const platform::Logger logger_;
  const SettingsFactory createProxySettings_;
  // Tested and set in one step by the caller, cleared by the completion that ends the flush.
  std::atomic<bool> isFlushingDeclinedFlows_{false};
};

}  // namespace forkgate
