#pragma once

#include <cstdint>
#include <vector>

#include "interception/PacketInterception.h"

namespace linuxhost {

// The outgoing flows open on this machine now (this network namespace), as the interception would
// have held them: TCP connections this machine opened (connecting or established, not those a
// listener accepted), and connected UDP sockets, with their owner's uid. Left out, as the rules
// leave them out: flows to this machine's own addresses or loopback, and sockets carrying
// `bypassMark` (the extension's own connections). A flow that began while no queue read (before
// the extension's start, or while it was down) passed unjudged; the extension judges these once
// it can. Empty when the kernel cannot be asked.
[[nodiscard]] std::vector<HeldFlow> openOutboundFlows(std::uint32_t bypassMark);

}  // namespace linuxhost
