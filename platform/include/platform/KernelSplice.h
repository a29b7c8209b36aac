#pragma once

#include <functional>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/Error.h"

namespace platform {

// Bytes moving both ways between two byte-stream endpoints inside the kernel, never copied
// through the process. Each direction holds at most a small fixed amount in flight, so a slow
// reader holds the sender back as a relay by hand would.
class KernelSplice {
 public:
  // Reported on the queue the splice was started with. A direction's end comes once every byte
  // before it has been written to the other endpoint; the splice closes nothing itself, so the
  // one who started it relays each end as it would one it had read. After a failure or a cancel
  // nothing more is reported.
  struct Events {
    std::function<void()> firstEnded;   // the endpoint asked to splice has no more data
    std::function<void()> secondEnded;  // the endpoint it was joined with has no more data
    // A read from or a write to that endpoint failed (a reset, say), as the byte path would have
    // found at its next read or write there.
    std::function<void(const Error&)> firstFailed;
    std::function<void(const Error&)> secondFailed;
  };

  virtual ~KernelSplice() = default;
  // Stops moving bytes and lets go of both endpoints' sockets. Idempotent.
  virtual void cancel() = 0;
};

// An optional facet of a flow or a connection: a platform whose endpoints can be joined in the
// kernel offers it; one that cannot (the simulated OS) does not, and bytes go through the
// process.
class KernelSpliceable {
 public:
  virtual ~KernelSpliceable() = default;
  // Joins this endpoint with `other`, or answers null when the two cannot be joined now (another
  // kind of endpoint, one not connected, or one with reads or writes still outstanding).
  [[nodiscard]] virtual std::shared_ptr<KernelSplice> spliceWith(KernelSpliceable& other,
                                                                 DispatchQueue& queue,
                                                                 KernelSplice::Events events) = 0;
};

}  // namespace platform
