#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Scenario.h"

namespace scenario {

// The outcome of reading a scenario: the scenario, or the one line that says what is wrong with
// it, naming the step (by its index from 0) or the top-level key.
class [[nodiscard]] ReadResult {
 public:
  static ReadResult valid(Scenario scenario) { return ReadResult(std::move(scenario), {}); }
  static ReadResult invalid(std::string error) {
    return ReadResult(std::nullopt, std::move(error));
  }

  bool isValid() const { return scenario_.has_value(); }
  // Only for a valid result.
  Scenario& scenario() { return *scenario_; }
  const std::string& error() const { return error_; }

 private:
  ReadResult(std::optional<Scenario> scenario, std::string error)
      : scenario_(std::move(scenario)), error_(std::move(error)) {}
  std::optional<Scenario> scenario_;
  std::string error_;
};

// The largest byte count one step may ask for; beyond it a scenario is refused rather than
// exhausting memory.
inline constexpr std::size_t kMaxStepBytes = std::size_t{256} << 20;

// Checks and converts the whole scenario before anything runs. A key the format does not know
// (ScenarioFormat.h) is refused, naming the key and where it is, as a misspelt key left out
// would run another scenario than the one written; the provider configuration and the messages
// are data of their own and take any key.
ReadResult readScenario(std::string_view jsonText);

}  // namespace scenario
