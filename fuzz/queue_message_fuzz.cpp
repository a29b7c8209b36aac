// Arbitrary bytes as a datagram read from a queue socket: every message is parsed or named as a
// problem, and no packet found points outside the datagram.
#include <cstddef>
#include <cstdint>

#include "PacketParsingChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)forkgate::fuzz::checkQueueDatagram({data, size});
  return 0;
}
