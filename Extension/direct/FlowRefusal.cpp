#include "direct/FlowRefusal.h"

#include <optional>
#include <utility>

namespace forkgate {

void openAndCloseFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) {
  platform::NEAppProxyFlow& opened = *flow;
  // The completion holds the flow until it has closed it.
  opened.openWithLocalEndpoint(nullptr, [flow = std::move(flow)](std::optional<platform::Error>) {
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
  });
}

}  // namespace forkgate
