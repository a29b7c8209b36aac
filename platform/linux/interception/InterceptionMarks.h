#pragma once

#include <cstdint>

#include "forkgate_linux/LinuxNetworkStack.h"

namespace linuxhost {

// What the rules and the queue agree on. The queue's verdicts cannot touch the connection's
// conntrack mark directly (this kernel has no netlink glue for conntrack in the queue), so a
// verdict that must change what later packets meet asks the kernel to run the packet through the
// mangle chain once more (NF_REPEAT) carrying one of the verdict marks below; the first rule of
// our chain turns that mark into conntrack bits and clears it. The packet marks are whole values
// next to the bypass mark, so no application's own mark is read as a verdict.
namespace verdict_mark {
inline constexpr std::uint32_t kWatch = kBypassMark + 1;
inline constexpr std::uint32_t kTakeOver = kBypassMark + 2;
inline constexpr std::uint32_t kReject = kBypassMark + 3;
inline constexpr std::uint32_t kUnwatch = kBypassMark + 4;
// The range the first rule of the chain looks for: the bypass mark and the four above.
inline constexpr std::uint32_t kRangeBase = kBypassMark & ~0x7u;
inline constexpr std::uint32_t kRangeMask = ~0x7u;
}  // namespace verdict_mark

// The bits of the conntrack mark that are ours; every other bit is left as other software set it.
namespace connection_mark {
inline constexpr std::uint32_t kJudged = 0x01000000;     // its first packet met the new-flow queue
inline constexpr std::uint32_t kWatched = 0x02000000;    // its payload goes to the payload queue
inline constexpr std::uint32_t kTakenOver = 0x04000000;  // redirected to the takeover listener
inline constexpr std::uint32_t kRejected = 0x08000000;   // every further packet is refused
}  // namespace connection_mark

// The queue numbers of the rules; queues belong to the network namespace.
struct InterceptionQueues {
  std::uint16_t newFlows = 18247;
  std::uint16_t payload = 18248;
};

}  // namespace linuxhost
