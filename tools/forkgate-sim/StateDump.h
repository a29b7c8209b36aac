#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "sim/SimSystem.h"

namespace scenario {

// The keys of a "file" event: the path, the text of the regular file it leads to (null when there
// is none) and its mode as octal text.
nlohmann::json fileEventFields(const sim::SimFileSystem& files, const std::string& path);

// The keys of a "state" event: the coordinator's state and the proxy's.
nlohmann::json stateEventFields(sim::SimSystem& system);

}  // namespace scenario
