/*
 * Reads each input as a registration and aborts only when checkRegistration reports broken;
 * rejected and accepted both pass.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RegistrationCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (forkgate::fuzz::checkRegistration(input) == forkgate::fuzz::Verdict::broken) std::abort();
  return 0;
}
