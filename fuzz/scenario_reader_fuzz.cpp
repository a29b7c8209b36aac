// Arbitrary bytes as a forkgate-sim scenario: the reader must never crash or throw, and it either
// accepts the scenario or refuses it with exactly one non-empty line of explanation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ScenarioReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  scenario::ReadResult result = scenario::readScenario(bytes);
  if (result.isValid()) {
    if (!result.error().empty()) std::abort();
    return 0;
  }
  if (result.error().empty() || result.error().find('\n') != std::string::npos) std::abort();
  return 0;
}
