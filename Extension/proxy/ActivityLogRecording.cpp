// The proxy's records of the TCP flows it routes, handed to its activity-log store.
#include <utility>

#include "platform/System.h"
#include "proxy/TransparentProxyProvider.h"

namespace forkgate {

// Builds one entry from a routing result and moves it into the store. The id and the timestamp are
// taken here, so the time is that of recording.
void TransparentProxyProvider::recordActivity(const std::string& bundleId,
                                              const std::string& routingDecision,
                                              std::optional<std::string> actualRoute,
                                              std::optional<std::string> sourceIp,
                                              const std::string& destinationHost,
                                              std::uint16_t destinationPort,
                                              const std::string& protocolType) {
  ActivityLogEntryIPC entry;
  entry.id = platform::randomUUID();
  entry.timestamp = platform::currentDate();
  entry.bundleId = bundleId;
  entry.appName = ActivityLogEntryIPC::appNameFor(bundleId);
  entry.routingDecision = routingDecision;
  // An absent route or source address stays absent in the entry; no placeholder text is put in.
  entry.actualRoute = std::move(actualRoute);
  entry.sourceIp = std::move(sourceIp);
  // The host is stored as given, so this field holds a name whenever the caller passes one.
  entry.destinationIp = destinationHost;
  entry.destinationPort = destinationPort;
  entry.protocolType = protocolType;
  // Read from the table in force at this moment, not passed in by the caller with the decision.
  entry.isVpnConnected = routingTable_.load()->isVpnConnected;
  activityLog_->record(std::move(entry));
}

}  // namespace forkgate
