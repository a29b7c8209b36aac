#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/InlineFunction.h"
#include "platform/Network.h"

namespace platform {

struct NEFlowMetaData {
  std::string sourceAppSigningIdentifier;  // empty when the flow carries none
  std::optional<Data> sourceAppAuditToken;
};

// A flow the system offers to a transparent proxy. Completions are called exactly once; they
// keep small captures inline, so the relay's per-chunk calls allocate nothing for them.
class NEAppProxyFlow {
 public:
  using Completion = InlineFunction<void(std::optional<Error>)>;

  virtual ~NEAppProxyFlow() = default;
  virtual const NEFlowMetaData& metaData() const = 0;
  virtual void openWithLocalEndpoint(std::shared_ptr<NWHostEndpoint> localEndpoint,
                                     Completion completion) = 0;
  // No error: a clean close. NEAppProxyErrorDomain code 2: the application sees a reset.
  virtual void closeReadWithError(std::optional<Error> error) = 0;
  virtual void closeWriteWithError(std::optional<Error> error) = 0;
};

class NEAppProxyTCPFlow : public NEAppProxyFlow {
 public:
  using ReadCompletion = InlineFunction<void(std::optional<Data>, std::optional<Error>)>;

  // A host endpoint, or another kind of endpoint.
  virtual std::shared_ptr<NWEndpoint> remoteEndpoint() const = 0;
  // Empty data: the application closed its sending side.
  virtual void readData(ReadCompletion completion) = 0;
  virtual void write(Data data, Completion completion) = 0;
};

class NEAppProxyUDPFlow : public NEAppProxyFlow {};

}  // namespace platform
