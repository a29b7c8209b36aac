/*
 * Builds IPv4 and IPv6 packets byte by byte and checks what linuxhost::parsePacket makes of them.
 * The builders nest from the inside out: tcp or udp makes the transport part, extension and
 * fragmentHeader may wrap it, and ipv4 or ipv6 puts the IP header in front, with length fields
 * taken from the real sizes. Two parameterized tests run over tables of such packets, one
 * expecting a ParsedPacket with given fields, the other a PacketProblem.
 */
#include "interception/PacketParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace {

using linuxhost::PacketProblem;
using linuxhost::ParsedPacket;
using Bytes = std::vector<std::uint8_t>;

// Network byte order, high byte first: 443 is 0x01BB and goes in as 0x01, 0xBB.
void append16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}

void append32(Bytes& bytes, std::uint32_t value) {
  append16(bytes, static_cast<std::uint16_t>(value >> 16));
  append16(bytes, static_cast<std::uint16_t>(value));
}

Bytes tcp(std::uint16_t from, std::uint16_t to, std::uint32_t sequence, std::uint8_t flags,
          int optionWords = 0) {
  Bytes bytes;
  append16(bytes, from);
  append16(bytes, to);
  append32(bytes, sequence);
  append32(bytes, 0);
  // The high four bits hold the header length in 32-bit words: 5 option words make it 10, so the
  // byte is 0xA0 and the header is 40 bytes long.
  bytes.push_back(static_cast<std::uint8_t>((5 + optionWords) << 4));
  bytes.push_back(flags);
  append16(bytes, 65535);
  append32(bytes, 0);
  // Option bytes of value 1 are TCP's no-operation, so a run of them is a well-formed option list.
  bytes.insert(bytes.end(), static_cast<std::size_t>(optionWords) * 4, 1);
  return bytes;
}

Bytes udp(std::uint16_t from, std::uint16_t to, const std::string& data) {
  Bytes bytes;
  append16(bytes, from);
  append16(bytes, to);
  // The UDP length counts its own eight header bytes too: "query" gives 13.
  append16(bytes, static_cast<std::uint16_t>(8 + data.size()));
  append16(bytes, 0);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// `fragment` is the raw flags-and-offset field: 0x2000 sets "more fragments" at offset 0, while
// the low 13 bits give the offset in units of eight bytes.
Bytes ipv4(std::uint8_t protocol, const Bytes& transport, std::uint16_t fragment = 0,
           int headerWords = 5) {
  Bytes bytes{static_cast<std::uint8_t>(0x40 | headerWords), 0};
  append16(bytes, static_cast<std::uint16_t>(headerWords * 4 + transport.size()));
  append16(bytes, 1);
  append16(bytes, fragment);
  bytes.push_back(64);
  bytes.push_back(protocol);
  // The header checksum stays zero, so the cases that must parse rely on the parser not checking
  // it.
  append16(bytes, 0);
  for (const std::uint8_t octet : {10, 78, 0, 1, 10, 78, 0, 2}) bytes.push_back(octet);
  // headerWords must be at least 5: a smaller value would turn negative here and become a huge
  // count.
  bytes.insert(bytes.end(), static_cast<std::size_t>(headerWords - 5) * 4, 1);
  bytes.insert(bytes.end(), transport.begin(), transport.end());
  return bytes;
}

Bytes ipv6(std::uint8_t next, const Bytes& rest) {
  Bytes bytes;
  append32(bytes, 0x60000000);
  // The payload length leaves out the fixed 40-byte header but counts extension headers, which
  // arrive as part of `rest`.
  append16(bytes, static_cast<std::uint16_t>(rest.size()));
  bytes.push_back(next);
  bytes.push_back(64);
  for (const char* address : {"fd78::1", "fd78::2"}) {
    in6_addr binary{};
    ::inet_pton(AF_INET6, address, &binary);
    bytes.insert(bytes.end(), binary.s6_addr, binary.s6_addr + 16);
  }
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// An extension header of eight bytes leading to `next`.
Bytes extension(std::uint8_t next, const Bytes& rest) {
  // The second byte counts further units of eight bytes after the first eight, so 0 means the
  // header ends here.
  Bytes bytes{next, 0, 0, 0, 0, 0, 0, 0};
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

// The offset fills the upper 13 bits and bit 0 says that more fragments follow: 1 is the first of
// several, 0x0018 is a last one, 3 units or 24 bytes in.
Bytes fragmentHeader(std::uint8_t next, std::uint16_t offsetAndFlags, const Bytes& rest) {
  Bytes bytes{next, 0};
  append16(bytes, offsetAndFlags);
  append32(bytes, 9);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return bytes;
}

struct ParsedCase {
  const char* name;
  Bytes packet;
  std::string local;  // "address port"
  std::string remote;
  std::uint8_t protocol;
  // IP header, extension headers and transport header together, which is the offset of the
  // payload.
  std::size_t headerLength;
  // Zero for UDP, as is the sequence number.
  std::uint8_t tcpFlags;
  std::uint32_t tcpSequence;
};

std::string sideOf(const linuxhost::FlowAddress& address) {
  return linuxhost::numericHost(address) + " " + std::to_string(address.port);
}

class ParsedPacketTest : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(ParsedPacketTest, GivesTheTupleAndWherePayloadStarts) {
  const ParsedCase& c = GetParam();
  const auto result = linuxhost::parsePacket(c.packet);
  // The streamed part runs only on failure; on a parsed packet std::get<PacketProblem> would
  // throw.
  ASSERT_TRUE(std::holds_alternative<ParsedPacket>(result))
      << linuxhost::packetProblemName(std::get<PacketProblem>(result));
  const ParsedPacket& packet = std::get<ParsedPacket>(result);
  EXPECT_EQ(sideOf(packet.tuple.local), c.local);
  EXPECT_EQ(sideOf(packet.tuple.remote), c.remote);
  EXPECT_EQ(packet.tuple.protocol, c.protocol);
  EXPECT_EQ(packet.headerLength, c.headerLength);
  EXPECT_EQ(packet.tcpFlags, c.tcpFlags);
  EXPECT_EQ(packet.tcpSequence, c.tcpSequence);
}

// Header lengths are sums: 20 + 40 = 60 for TCP with five option words, 28 + 8 = 36 for UDP after
// IPv4 options, 40 + 3 * 8 + 20 = 84 behind three extension headers. The source address is
// expected as the local side. Case names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Packets, ParsedPacketTest,
    ::testing::Values(
        ParsedCase{"Ipv4TcpSynWithOptions", ipv4(IPPROTO_TCP, tcp(40000, 443, 1000, 0x02, 5)),
                   "10.78.0.1 40000", "10.78.0.2 443", IPPROTO_TCP, 60, 0x02, 1000},
        ParsedCase{"Ipv4OptionsThenUdp", ipv4(IPPROTO_UDP, udp(5353, 53, "query"), 0, 7),
                   "10.78.0.1 5353", "10.78.0.2 53", IPPROTO_UDP, 36, 0, 0},
        ParsedCase{"Ipv4FirstFragmentOfUdp", ipv4(IPPROTO_UDP, udp(1, 2, "x"), 0x2000),
                   "10.78.0.1 1", "10.78.0.2 2", IPPROTO_UDP, 28, 0, 0},
        ParsedCase{"Ipv6Udp", ipv6(IPPROTO_UDP, udp(40001, 443, "quic")), "fd78::1 40001",
                   "fd78::2 443", IPPROTO_UDP, 48, 0, 0},
        ParsedCase{"Ipv6HopByHopRoutingAndDestinationOptionsThenTcp",
                   ipv6(IPPROTO_HOPOPTS,
                        extension(IPPROTO_ROUTING,
                                  extension(IPPROTO_DSTOPTS,
                                            extension(IPPROTO_TCP, tcp(3, 80, 7, 0x12))))),
                   "fd78::1 3", "fd78::2 80", IPPROTO_TCP, 84, 0x12, 7},
        ParsedCase{"Ipv6FirstFragmentThenUdp",
                   ipv6(IPPROTO_FRAGMENT, fragmentHeader(IPPROTO_UDP, 1, udp(4, 5, "frag"))),
                   "fd78::1 4", "fd78::2 5", IPPROTO_UDP, 56, 0, 0}),
    [](const ::testing::TestParamInfo<ParsedCase>& info) { return info.param.name; });

struct ProblemCase {
  const char* name;
  Bytes packet;
  PacketProblem problem;
};

class PacketProblemTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(PacketProblemTest, IsNamed) {
  const auto result = linuxhost::parsePacket(GetParam().packet);
  ASSERT_TRUE(std::holds_alternative<PacketProblem>(result));
  EXPECT_EQ(std::get<PacketProblem>(result), GetParam().problem);
}

// Length fields keep their old values, so a cut packet still announces its full size.
Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Needs a packet of at least one byte.
Bytes withFirstByte(Bytes bytes, std::uint8_t first) {
  bytes[0] = first;
  return bytes;
}

// Each turn wraps the bytes so far in one more eight-byte header: a count of 20 puts 160 bytes
// between the IPv6 header and the TCP bytes.
Bytes chainOfDestinationOptions(int count) {
  Bytes rest = tcp(1, 2, 3, 0x02);
  for (int i = 0; i < count; ++i) rest = extension(IPPROTO_DSTOPTS, rest);
  return ipv6(IPPROTO_DSTOPTS, rest);
}

// Each cut lands inside one particular header: 45 is past the 20 IPv4 and 20 fixed TCP bytes but
// within the options, and 44 is four bytes into the extension header. First byte 0x25 claims
// version 2; 0x44 claims a 16-byte IPv4 header, below the minimum of 20. Offset 0x0010 is 128
// bytes in, where no transport header can be read.
INSTANTIATE_TEST_SUITE_P(
    Packets, PacketProblemTest,
    ::testing::Values(
        ProblemCase{"Empty", {}, PacketProblem::truncated},
        ProblemCase{"Ipv4CutInItsHeader", cut(ipv4(IPPROTO_TCP, tcp(1, 2, 3, 2)), 19),
                    PacketProblem::truncated},
        ProblemCase{"TcpCutInItsOptions", cut(ipv4(IPPROTO_TCP, tcp(1, 2, 3, 2, 5)), 45),
                    PacketProblem::truncated},
        ProblemCase{"UdpCutInItsHeader", cut(ipv6(IPPROTO_UDP, udp(1, 2, "")), 46),
                    PacketProblem::truncated},
        ProblemCase{"ExtensionHeaderPastTheEnd",
                    cut(ipv6(IPPROTO_HOPOPTS, extension(IPPROTO_TCP, tcp(1, 2, 3, 2))), 44),
                    PacketProblem::truncated},
        ProblemCase{"NeitherVersion", withFirstByte(ipv4(IPPROTO_TCP, tcp(1, 2, 3, 2)), 0x25),
                    PacketProblem::notIp},
        ProblemCase{"Ipv4HeaderShorterThanItsMinimum",
                    withFirstByte(ipv4(IPPROTO_TCP, tcp(1, 2, 3, 2)), 0x44),
                    PacketProblem::malformed},
        ProblemCase{"TooManyExtensionHeaders", chainOfDestinationOptions(20),
                    PacketProblem::malformed},
        ProblemCase{"Ipv4LaterFragment", ipv4(IPPROTO_UDP, udp(1, 2, "x"), 0x0010),
                    PacketProblem::fragment},
        ProblemCase{"Ipv6LaterFragment",
                    ipv6(IPPROTO_FRAGMENT, fragmentHeader(IPPROTO_UDP, 0x0018, Bytes(8, 0))),
                    PacketProblem::fragment},
        ProblemCase{"Icmp", ipv4(IPPROTO_ICMP, Bytes(8, 0)), PacketProblem::unknownProtocol},
        ProblemCase{"Ipv6Esp", ipv6(IPPROTO_ESP, Bytes(16, 0)), PacketProblem::unknownProtocol}),
    [](const ::testing::TestParamInfo<ProblemCase>& info) { return info.param.name; });

}  // namespace
