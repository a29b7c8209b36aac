/*
 * Issues predictable, distinct UUIDs by writing a running counter into the last six bytes, most
 * significant byte first.
 */
#include "sim/SimClock.h"

namespace sim {

platform::UUID SimUuidSource::randomUUID() {
  ++issued_;
  platform::UUID uuid;
  uuid.bytes[6] = 0x40;  // version 4
  uuid.bytes[8] = 0x80;  // RFC 4122 variant
  std::uint64_t counter = issued_;
  // A counter of 258 ends in 01 02.
  for (int i = 15; i >= 10; --i) {
    uuid.bytes[i] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  return uuid;
}

}  // namespace sim
