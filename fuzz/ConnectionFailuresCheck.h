#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "Verdict.h"
#include "control/JsonCoding.h"
#include "direct/ConnectionFailuresFile.h"

namespace forkgate::fuzz {

// Arbitrary bytes as the connection-failures file: refused, or an array of objects of texts that
// reads back the same from the text the next write would give it.
inline Verdict checkConnectionFailures(std::string_view text) {
  platform::Expected<nlohmann::json> reports = decodeConnectionFailures(text);
  if (!reports) return Verdict::rejected;
  if (!reports->is_array()) return Verdict::broken;
  for (const nlohmann::json& report : *reports) {
    if (!report.is_object()) return Verdict::broken;
    for (const nlohmann::json& value : report) {
      if (!value.is_string()) return Verdict::broken;
    }
  }
  platform::Expected<nlohmann::json> again = decodeConnectionFailures(compactJsonText(*reports));
  return again && *again == *reports ? Verdict::accepted : Verdict::broken;
}

}  // namespace forkgate::fuzz
