#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "forkgate_linux/NetworkPathRules.h"

namespace linuxhost {

// How far one datagram of a dump's answer brought the dump.
enum class DumpPart {
  more,     // the dump goes on in the next datagram
  last,     // the kernel's end-of-dump message was in this one
  invalid,  // an error message, a message of another request or a malformed one: errno says
};

// One datagram of the answer to an RTM_GETLINK dump of request `sequence` from netlink port
// `portId` (0 for either: not checked). Appends a LinkFacts for every link message; `wireless`
// stays false, since sysfs and not the message tells it. Messages too short for their header
// are skipped, attributes of the wrong size ignored.
[[nodiscard]] DumpPart parseLinkDumpPart(std::string_view datagram, std::uint32_t sequence,
                                         std::uint32_t portId, std::vector<LinkFacts>& links);

// The same for an RTM_GETROUTE dump: appends one DefaultRoute per link that a unicast default
// route of the main table leaves through (each next hop of a multipath route).
[[nodiscard]] DumpPart parseRouteDumpPart(std::string_view datagram, std::uint32_t sequence,
                                          std::uint32_t portId, std::vector<DefaultRoute>& routes);

}  // namespace linuxhost
