#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/Error.h"

namespace forkgate {

// The reports that a connection-failures file holds, to be carried over into its next version: a
// JSON array of objects whose every value is a text. Anything else is a decoding error that says
// what is wrong with the file.
platform::Expected<nlohmann::json> decodeConnectionFailures(std::string_view text);

}  // namespace forkgate
