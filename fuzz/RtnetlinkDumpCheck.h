#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Verdict.h"
#include "forkgate_linux/RtnetlinkDumps.h"

namespace forkgate::fuzz {

// The first byte picks the dump (even: links, odd: routes) and whether the sequence number and
// port are checked; the rest is one datagram from the kernel. The parser reads it without
// harm, in a buffer aligned as the socket's is, and finds no more entries than the datagram has
// room for messages (each at least a netlink header).
inline Verdict checkRtnetlinkDump(std::string_view input) {
  if (input.empty()) return Verdict::rejected;
  const auto selector = static_cast<std::uint8_t>(input[0]);
  const std::uint32_t sequence = (selector & 2) != 0 ? 1 : 0;
  const std::uint32_t portId = (selector & 4) != 0 ? 1 : 0;
  // Exactly the datagram's bytes on the heap, so that a read past its end is caught.
  const std::vector<char> datagram(input.begin() + 1, input.end());
  const std::string_view bytes(datagram.data(), datagram.size());
  constexpr std::size_t kSmallestMessage = 16;
  linuxhost::DumpPart part;
  std::size_t found = 0;
  std::size_t roomFor = bytes.size() / kSmallestMessage;
  if ((selector & 1) == 0) {
    std::vector<linuxhost::LinkFacts> links;
    part = linuxhost::parseLinkDumpPart(bytes, sequence, portId, links);
    found = links.size();
  } else {
    std::vector<linuxhost::DefaultRoute> routes;
    part = linuxhost::parseRouteDumpPart(bytes, sequence, portId, routes);
    found = routes.size();
    // A multipath route names one link per next hop, each at least 8 bytes.
    roomFor = bytes.size() / 8;
  }
  if (found > roomFor) return Verdict::broken;
  return part == linuxhost::DumpPart::invalid ? Verdict::rejected : Verdict::accepted;
}

}  // namespace forkgate::fuzz
