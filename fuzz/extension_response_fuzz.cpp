/*
 * Feeds each input to checkRoundTrip with decodeExtensionResponse; only an unstable round trip
 * aborts, while input the decoder refuses ends normally.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RoundTrip.h"
#include "control/IpcMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (forkgate::fuzz::checkRoundTrip(text, forkgate::decodeExtensionResponse) ==
      forkgate::fuzz::RoundTrip::unstable) {
    std::abort();
  }
  return 0;
}
