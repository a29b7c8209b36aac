/*
 * Turns the leading bytes of an outgoing IP packet into a flow tuple, the TCP fields and the
 * offset where the payload starts. parsePacket picks the address family from the version nibble, a
 * helper for that family fills in the addresses and finds the transport header, and parsePacket
 * then reads the ports from there. The captured size is checked before each header is read, so a
 * short capture ends in a PacketProblem and not in a read past the span. No state is kept between
 * calls.
 */
#include "interception/PacketParser.h"

#include <netinet/in.h>

#include <algorithm>

namespace linuxhost {

namespace {

constexpr std::size_t kIpv4MinimumHeader = 20;
constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kTcpMinimumHeader = 20;
constexpr std::size_t kUdpHeader = 8;
// More extension headers than any sender puts in one packet; a chain longer than this is taken
// for a packet made to keep the parser busy.
constexpr int kMostExtensionHeaders = 16;

// Network order, high byte first: 0x01 0xbb gives 443. The caller must have checked that `at + 1`
// lies inside the span.
std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read16(bytes, at)) << 16 | read16(bytes, at + 2);
}

struct NetworkHeaders {
  std::uint8_t protocol = 0;
  std::size_t transportOffset = 0;
};

std::variant<NetworkHeaders, PacketProblem> parseIpv4(std::span<const std::uint8_t> bytes,
                                                      FlowTuple& tuple) {
  if (bytes.size() < kIpv4MinimumHeader) return PacketProblem::truncated;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x4f the longest header of
  // 60.
  const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
  if (headerLength < kIpv4MinimumHeader) return PacketProblem::malformed;
  if (bytes.size() < headerLength) return PacketProblem::truncated;
  // The mask drops the flag bits and keeps the fragment offset, so a first fragment (offset 0,
  // more to come) is still parsed: it holds the ports.
  if ((read16(bytes, 6) & 0x1fff) != 0) return PacketProblem::fragment;
  tuple.local.family = tuple.remote.family = AF_INET;
  std::copy_n(bytes.begin() + 12, 4, tuple.local.bytes.begin());
  std::copy_n(bytes.begin() + 16, 4, tuple.remote.bytes.begin());
  return NetworkHeaders{bytes[9], headerLength};
}

std::variant<NetworkHeaders, PacketProblem> parseIpv6(std::span<const std::uint8_t> bytes,
                                                      FlowTuple& tuple) {
  if (bytes.size() < kIpv6Header) return PacketProblem::truncated;
  tuple.local.family = tuple.remote.family = AF_INET6;
  std::copy_n(bytes.begin() + 8, 16, tuple.local.bytes.begin());
  std::copy_n(bytes.begin() + 24, 16, tuple.remote.bytes.begin());
  std::uint8_t next = bytes[6];
  std::size_t offset = kIpv6Header;
  // Seventeen passes: up to sixteen extension headers and one more pass to meet the transport
  // header. A seventeenth extension header uses up the last pass and ends as malformed.
  for (int walked = 0; walked <= kMostExtensionHeaders; ++walked) {
    switch (next) {
      case IPPROTO_HOPOPTS:
      case IPPROTO_ROUTING:
      case IPPROTO_DSTOPTS:
        if (bytes.size() < offset + 2) return PacketProblem::truncated;
        next = bytes[offset];
        // The length byte leaves out the first 8 bytes and counts in units of 8: 0 means 8 bytes,
        // 2 means 24. The step is therefore never zero.
        offset += (static_cast<std::size_t>(bytes[offset + 1]) + 1) * 8;
        break;
      case IPPROTO_AH:
        if (bytes.size() < offset + 2) return PacketProblem::truncated;
        next = bytes[offset];
        // AH counts differently, in 4-byte units less two: a length byte of 4 means 24 bytes.
        offset += (static_cast<std::size_t>(bytes[offset + 1]) + 2) * 4;
        break;
      case IPPROTO_FRAGMENT:
        if (bytes.size() < offset + 8) return PacketProblem::truncated;
        // The upper 13 bits are the fragment offset; the low three, with the more-fragments flag,
        // are ignored so that a first fragment goes on.
        if ((read16(bytes, offset + 2) & 0xfff8) != 0) return PacketProblem::fragment;
        next = bytes[offset];
        offset += 8;
        break;
      default:
        return NetworkHeaders{next, offset};
    }
    // The step came from the packet itself. Ending exactly at the capture's end is allowed here,
    // as whatever follows checks for its own bytes.
    if (bytes.size() < offset) return PacketProblem::truncated;
  }
  return PacketProblem::malformed;
}

}  // namespace

const char* packetProblemName(PacketProblem problem) {
  switch (problem) {
    case PacketProblem::truncated:
      return "truncated";
    case PacketProblem::notIp:
      return "not IP";
    case PacketProblem::malformed:
      return "malformed";
    case PacketProblem::fragment:
      return "a later fragment";
    case PacketProblem::unknownProtocol:
      return "neither TCP nor UDP";
  }
  return "unknown";
}

std::variant<ParsedPacket, PacketProblem> parsePacket(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return PacketProblem::truncated;
  ParsedPacket packet;
  const int version = bytes[0] >> 4;
  // Stays in place for a version other than 4 or 6, as neither helper then runs.
  std::variant<NetworkHeaders, PacketProblem> network = PacketProblem::notIp;
  if (version == 4) network = parseIpv4(bytes, packet.tuple);
  if (version == 6) network = parseIpv6(bytes, packet.tuple);
  if (const PacketProblem* problem = std::get_if<PacketProblem>(&network)) return *problem;
  const auto [protocol, offset] = std::get<NetworkHeaders>(network);
  packet.tuple.protocol = protocol;
  if (protocol == IPPROTO_TCP) {
    if (bytes.size() < offset + kTcpMinimumHeader) return PacketProblem::truncated;
    // The high nibble counts 32-bit words: 0x50 gives 20 bytes, 0xa0 gives 40 with options.
    // Options must be captured too, or the payload's start would lie beyond the bytes at hand.
    const std::size_t tcpLength = static_cast<std::size_t>(bytes[offset + 12] >> 4) * 4;
    if (tcpLength < kTcpMinimumHeader) return PacketProblem::malformed;
    if (bytes.size() < offset + tcpLength) return PacketProblem::truncated;
    packet.tcpSequence = read32(bytes, offset + 4);
    packet.tcpFlags = bytes[offset + 13];
    packet.headerLength = offset + tcpLength;
  } else if (protocol == IPPROTO_UDP) {
    if (bytes.size() < offset + kUdpHeader) return PacketProblem::truncated;
    packet.headerLength = offset + kUdpHeader;
  } else {
    return PacketProblem::unknownProtocol;
  }
  // TCP and UDP both begin with the source and then the destination port, so one read serves both
  // once their branch has checked the size.
  packet.tuple.local.port = read16(bytes, offset);
  packet.tuple.remote.port = read16(bytes, offset + 2);
  return packet;
}

}  // namespace linuxhost
