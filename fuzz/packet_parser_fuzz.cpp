// Arbitrary bytes as a packet the queue hands over: the parser must never read past them, and
// what it parses must hold together.
#include <cstddef>
#include <cstdint>

#include "PacketParsingChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)forkgate::fuzz::checkPacket({data, size});
  return 0;
}
