#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace linuxhost {

// One packet the kernel holds in a queue until its verdict.
struct QueuedPacket {
  std::uint16_t queueNumber = 0;
  std::uint32_t packetId = 0;
  std::optional<std::uint32_t> mark;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::uint32_t skbInfo = 0;             // NFQA_SKB_* flags (GSO, checksum not ready)
  std::span<const std::uint8_t> packet;  // as captured: at most the queue's copy range
  std::uint32_t packetLength = 0;        // of the whole packet, however much was captured
};

// The kernel refused something the socket sent (a verdict, a configuration).
struct NetlinkRefusal {
  int error = 0;  // positive errno
};

enum class QueueMessageProblem {
  misaligned,      // the buffer does not start on a netlink alignment boundary
  truncated,       // a message runs past the end of what was received
  noPacketHeader,  // a packet message without its id: it cannot be answered
  malformed,       // an attribute of the wrong size
  unexpectedType,  // neither a packet nor a netlink control message
};

const char* queueMessageProblemName(QueueMessageProblem problem);

using QueueMessage = std::variant<QueuedPacket, NetlinkRefusal, QueueMessageProblem>;

// Every message of one datagram read from a queue socket, in order. Acknowledgements and the
// other control messages that need no action are left out; after a truncated message nothing
// more is read. Spans in the result point into `bytes`, which must be 4-byte aligned.
[[nodiscard]] std::vector<QueueMessage> parseQueueDatagram(std::span<const std::uint8_t> bytes);

}  // namespace linuxhost
