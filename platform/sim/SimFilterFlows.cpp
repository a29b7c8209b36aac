/*
 * Finds a filter flow's id through its dynamic type; a flow of neither sim class yields an empty
 * string.
 */
#include "sim/SimFilterFlows.h"

namespace sim {

std::string simFilterFlowId(const platform::NEFilterFlow& flow) {
  if (const auto* socket = dynamic_cast<const SimFilterSocketFlow*>(&flow)) return socket->id();
  if (const auto* other = dynamic_cast<const SimFilterFlow*>(&flow)) return other->id();
  return {};
}

}  // namespace sim
