#pragma once

#include <cstdint>
#include <string_view>

namespace forkgate {

// The port an activity-log record keeps for an endpoint's port text: an optional "+" (or a "-"
// before digits that are all zero), then one or more ASCII digits with a value of at most 65535.
// Leading zeros are digits like any other ("0080" is 80). Any other text records 0. Every
// creator of records reads ports this way, so the proxy's and the filter's agree.
std::uint16_t recordedPortNumber(std::string_view portText);

}  // namespace forkgate
