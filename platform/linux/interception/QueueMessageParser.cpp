#include "interception/QueueMessageParser.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
// libnetfilter_queue's header needs the types above declared first.
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace linuxhost {

namespace {

// nfnetlink message types carry the subsystem in the high byte and the subsystem's own message
// number in the low one.
constexpr std::uint16_t kPacketMessage = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;

// A 32-bit attribute in network order, left empty when absent; false for a wrong size.
bool readWord(const nlattr* attribute, std::optional<std::uint32_t>& into) {
  if (attribute == nullptr) return true;
  // The size must match exactly: with a shorter payload the copy below would read into whatever
  // follows the attribute.
  if (mnl_attr_get_payload_len(attribute) != sizeof(std::uint32_t)) return false;
  std::uint32_t value;
  std::memcpy(&value, mnl_attr_get_payload(attribute), sizeof value);
  into = ntohl(value);
  return true;
}

QueueMessage parsePacketMessage(const nlmsghdr* header) {
  if (header->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) return QueueMessageProblem::truncated;
  std::array<nlattr*, NFQA_MAX + 1> attributes{};
  if (nfq_nlmsg_parse(header, attributes.data()) < 0) return QueueMessageProblem::malformed;
  // libmnl walks the attributes up to the message's aligned end, but the kernel ends the last
  // message of a datagram unaligned, right after the packet's bytes: an attribute reaching into
  // those padding bytes would lie past the datagram.
  const auto* end = reinterpret_cast<const char*>(header) + header->nlmsg_len;
  for (const nlattr* attribute : attributes) {
    if (attribute != nullptr &&
        reinterpret_cast<const char*>(attribute) + attribute->nla_len > end) {
      return QueueMessageProblem::malformed;
    }
  }
  const nlattr* packetHeader = attributes[NFQA_PACKET_HDR];
  if (packetHeader == nullptr) return QueueMessageProblem::noPacketHeader;
  if (mnl_attr_get_payload_len(packetHeader) < sizeof(nfqnl_msg_packet_hdr)) {
    return QueueMessageProblem::noPacketHeader;
  }
  nfqnl_msg_packet_hdr fixed;
  std::memcpy(&fixed, mnl_attr_get_payload(packetHeader), sizeof fixed);
  QueuedPacket packet;
  packet.packetId = ntohl(fixed.packet_id);
  const auto* family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(header));
  packet.queueNumber = ntohs(family->res_id);
  struct Word {
    int type;
    std::optional<std::uint32_t>* into;
  };
  std::optional<std::uint32_t> skbInfo;
  std::optional<std::uint32_t> capturedLength;
  for (const Word& word :
       {Word{NFQA_MARK, &packet.mark}, Word{NFQA_UID, &packet.uid}, Word{NFQA_GID, &packet.gid},
        Word{NFQA_SKB_INFO, &skbInfo}, Word{NFQA_CAP_LEN, &capturedLength}}) {
    if (!readWord(attributes[word.type], *word.into)) return QueueMessageProblem::malformed;
  }
  packet.skbInfo = skbInfo.value_or(0);
  if (const nlattr* payload = attributes[NFQA_PAYLOAD]) {
    packet.packet = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(payload)),
                     mnl_attr_get_payload_len(payload)};
  }
  // The kernel names the whole length only when it cut the capture short.
  packet.packetLength = capturedLength.value_or(static_cast<std::uint32_t>(packet.packet.size()));
  if (packet.packetLength < packet.packet.size()) return QueueMessageProblem::malformed;
  return packet;
}

}  // namespace

const char* queueMessageProblemName(QueueMessageProblem problem) {
  switch (problem) {
    case QueueMessageProblem::misaligned:
      return "misaligned";
    case QueueMessageProblem::truncated:
      return "truncated";
    case QueueMessageProblem::noPacketHeader:
      return "no packet header";
    case QueueMessageProblem::malformed:
      return "malformed attribute";
    case QueueMessageProblem::unexpectedType:
      return "unexpected message type";
  }
  return "unknown";
}

std::vector<QueueMessage> parseQueueDatagram(std::span<const std::uint8_t> bytes) {
  std::vector<QueueMessage> messages;
  // Headers are read in place through a cast pointer, so the start must be aligned; the rounded
  // steps below keep later ones aligned too.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % NLMSG_ALIGNTO != 0) {
    messages.emplace_back(QueueMessageProblem::misaligned);
    return messages;
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto* header = reinterpret_cast<const nlmsghdr*>(bytes.data() + at);
    const std::size_t remaining = bytes.size() - at;
    // Compared unsigned: libmnl's mnl_nlmsg_ok takes a length above 2^31 for a negative one and
    // lets it through, which walks the buffer backwards forever.
    if (remaining < NLMSG_HDRLEN || header->nlmsg_len < NLMSG_HDRLEN ||
        header->nlmsg_len > remaining) {
      messages.emplace_back(QueueMessageProblem::truncated);
      break;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) {
        messages.emplace_back(QueueMessageProblem::truncated);
        break;
      }
      nlmsgerr error;
      std::memcpy(&error, mnl_nlmsg_get_payload(header), sizeof error);
      // The kernel sends a negative errno; anything else is not one, and stays a refusal.
      if (error.error != 0) {
        // The lower bound is the kernel's errno range and also keeps the negation from
        // overflowing. -1 is reported as 1, while 5 or -5000 becomes EPROTO; zero is an
        // acknowledgement and adds nothing.
        const bool isErrno = error.error < 0 && error.error > -4096;
        messages.emplace_back(NetlinkRefusal{isErrno ? -error.error : EPROTO});
      }
    } else if (header->nlmsg_type == kPacketMessage) {
      messages.push_back(parsePacketMessage(header));
    } else if (header->nlmsg_type != NLMSG_DONE && header->nlmsg_type != NLMSG_NOOP) {
      messages.emplace_back(QueueMessageProblem::unexpectedType);
    }
    // Messages start on 4-byte boundaries, so a length of 37 advances by 40. If the last message
    // lacks its padding, `at` passes the end and the loop condition stops before `remaining` could
    // wrap.
    at += NLMSG_ALIGN(header->nlmsg_len);
  }
  return messages;
}

}  // namespace linuxhost
