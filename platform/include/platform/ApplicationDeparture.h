#pragma once

#include <functional>

#include "platform/Dispatch.h"

namespace platform {

// An optional facet of a flow: the platform tells when the application has let go of its end of
// the flow (closed its socket, or ended) while no one reads the flow yet. A session still
// waiting for its remote then need not hold the flow and its connection until the remote
// answers or the attempt times out. A platform that cannot tell does not offer it.
class ApplicationDeparture {
 public:
  virtual ~ApplicationDeparture() = default;
  // `gone` runs once, on `queue`, when the application has let go; not at all once the flow has
  // been read from, joined to a splice or closed first.
  virtual void whenApplicationGone(DispatchQueue& queue, std::function<void()> gone) = 0;
};

}  // namespace platform
