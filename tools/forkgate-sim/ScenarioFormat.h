#pragma once

#include <string_view>
#include <vector>

namespace scenario {

// One key of an object in a scenario and the type its reference page gives it.
struct FormatKey {
  std::string_view name;
  std::string_view type;
};

// An object of the scenario format with every key it takes. The reader refuses any other key,
// and docs/scenario-format.md lists exactly these, under a heading that names the place.
struct FormatPlace {
  // "scenario" (the top level), "processes[]", "interfaces[]", "files{}", "steps[]" (whose keys
  // are the actions), or the action of a step whose argument is an object ("proxyFlow").
  std::string_view name;
  std::vector<FormatKey> keys;
};

// Every place of the format, the top level first.
[[nodiscard]] const std::vector<FormatPlace>& scenarioFormat();

// The place of that name; it must be one of scenarioFormat().
[[nodiscard]] const FormatPlace& formatPlace(std::string_view name);

}  // namespace scenario
