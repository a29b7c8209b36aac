#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "interception/FlowTuple.h"

namespace linuxhost {

// An outgoing IPv4 or IPv6 packet as the queue hands it over: the source is the application's
// side (`tuple.local`), the destination where it wants to go.
struct ParsedPacket {
  FlowTuple tuple;
  std::uint8_t tcpFlags = 0;      // TCP only
  std::uint32_t tcpSequence = 0;  // TCP only, host order
  std::size_t headerLength = 0;   // network and transport headers: where the payload starts
};

// Why a packet was not parsed; each has its own log line where the queue meets it.
enum class PacketProblem {
  truncated,        // the bytes end inside a header
  notIp,            // neither IPv4 nor IPv6
  malformed,        // a header length below its minimum, or too many extension headers
  fragment,         // a later fragment: it carries no transport header
  unknownProtocol,  // neither TCP nor UDP after the network headers
};

const char* packetProblemName(PacketProblem problem);

// Reads the network and transport headers only, so a capture cut after them is enough. IPv6
// extension headers (hop-by-hop, routing, destination options, a first fragment, AH) are
// walked to the transport header. Checksums are not looked at: with GSO the kernel hands over
// packets whose checksum is not computed yet.
[[nodiscard]] std::variant<ParsedPacket, PacketProblem> parsePacket(
    std::span<const std::uint8_t> bytes);

}  // namespace linuxhost
