/*
 * Builds netfilter queue messages with libmnl and checks what linuxhost::parseQueueDatagram makes
 * of them: a packet, a kernel refusal or a named problem, in the order sent. A Datagram lays
 * messages end to end in one buffer: a message is opened, given its attributes and closed with
 * finish(), and bytes() then shows what has been closed. The later tests damage the lengths, the
 * end or the alignment to see that the parser names the problem.
 */
#include "interception/QueueMessageParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

namespace {

using linuxhost::NetlinkRefusal;
using linuxhost::QueuedPacket;
using linuxhost::QueueMessageProblem;

// Messages as the kernel writes them, built with libmnl one after the other into an aligned
// buffer; each is complete once finished.
class Datagram {
 public:
  // 1024 words of 32 bits are 4096 bytes and start on the 4-byte boundary netlink headers need.
  // The buffer never grows, so header pointers stay good, but all messages of a test must fit: the
  // libmnl calls used here do not check the room.
  Datagram() : storage_(1024, 0) {}

  nlmsghdr* packet(std::uint16_t queue) {
    nlmsghdr* header = next();
    header->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
    auto* family = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    family->res_id = htons(queue);
    return header;
  }
  static void packetHeader(nlmsghdr* header, std::uint32_t id) {
    nfqnl_msg_packet_hdr fixed{htonl(id), htons(0x0800), NF_INET_LOCAL_OUT};
    mnl_attr_put(header, NFQA_PACKET_HDR, sizeof fixed, &fixed);
  }
  void refusal(int error) {
    nlmsghdr* header = next();
    header->nlmsg_type = NLMSG_ERROR;
    auto* body = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(header, sizeof(nlmsgerr)));
    // The kernel sends errors as negative errno values, and 0 as an acknowledgement.
    body->error = -error;
  }
  // Moves past the message, rounded up to 4 bytes. Call it once per message, after its last
  // attribute: until then bytes() does not show the message, and the next one would be written
  // over it.
  void finish() { used_ += NLMSG_ALIGN(current_->nlmsg_len); }
  std::span<const std::uint8_t> bytes(std::size_t cutBy = 0) const {
    return {reinterpret_cast<const std::uint8_t*>(storage_.data()), used_ - cutBy};
  }

 private:
  nlmsghdr* next() {
    current_ = mnl_nlmsg_put_header(reinterpret_cast<char*>(storage_.data()) + used_);
    return current_;
  }

  std::vector<std::uint32_t> storage_;
  std::size_t used_ = 0;
  nlmsghdr* current_ = nullptr;
};

TEST(QueueMessageParser, ReadsEveryFieldOfAPacketCutAtTheCopyRange) {
  Datagram datagram;
  nlmsghdr* header = datagram.packet(18248);
  Datagram::packetHeader(header, 77);
  mnl_attr_put_u32(header, NFQA_MARK, htonl(0xca6c));
  mnl_attr_put_u32(header, NFQA_UID, htonl(1000));
  mnl_attr_put_u32(header, NFQA_GID, htonl(100));
  mnl_attr_put_u32(header, NFQA_SKB_INFO, htonl(NFQA_SKB_GSO | NFQA_SKB_CSUMNOTREADY));
  // The full packet was 9000 bytes while only 11 are attached, so packetLength must come from this
  // attribute and not from the payload's size.
  mnl_attr_put_u32(header, NFQA_CAP_LEN, htonl(9000));
  const std::string captured = "first bytes";
  mnl_attr_put(header, NFQA_PAYLOAD, captured.size(), captured.data());
  datagram.finish();

  const std::vector<linuxhost::QueueMessage> messages =
      linuxhost::parseQueueDatagram(datagram.bytes());
  ASSERT_EQ(messages.size(), 1u);
  const QueuedPacket& packet = std::get<QueuedPacket>(messages[0]);
  EXPECT_EQ(packet.queueNumber, 18248);
  EXPECT_EQ(packet.packetId, 77u);
  EXPECT_EQ(packet.mark, 0xca6cu);
  EXPECT_EQ(packet.uid, 1000u);
  EXPECT_EQ(packet.gid, 100u);
  EXPECT_EQ(packet.skbInfo, static_cast<std::uint32_t>(NFQA_SKB_GSO | NFQA_SKB_CSUMNOTREADY));
  EXPECT_EQ(std::string(packet.packet.begin(), packet.packet.end()), captured);
  EXPECT_EQ(packet.packetLength, 9000u);
}

TEST(QueueMessageParser, LeavesOutWhatTheKernelDidNotSay) {
  Datagram datagram;
  Datagram::packetHeader(datagram.packet(1), 5);
  datagram.finish();
  const std::vector<linuxhost::QueueMessage> messages =
      linuxhost::parseQueueDatagram(datagram.bytes());
  ASSERT_EQ(messages.size(), 1u);
  const QueuedPacket& packet = std::get<QueuedPacket>(messages[0]);
  // An attribute that was not sent stays empty instead of becoming 0, since a uid of 0 would mean
  // root.
  EXPECT_EQ(packet.mark, std::nullopt);
  EXPECT_EQ(packet.uid, std::nullopt);
  EXPECT_TRUE(packet.packet.empty());
  EXPECT_EQ(packet.packetLength, 0u);
}

TEST(QueueMessageParser, NamesEveryMessageOfADatagramInOrder) {
  Datagram datagram;
  Datagram::packetHeader(datagram.packet(1), 1);
  datagram.finish();
  datagram.refusal(0);  // an acknowledgement: nothing to do
  datagram.finish();
  datagram.refusal(EINVAL);
  datagram.finish();
  mnl_attr_put_u32(datagram.packet(1), NFQA_MARK, htonl(1));  // no packet header
  datagram.finish();
  nlmsghdr* wrongSize = datagram.packet(1);
  Datagram::packetHeader(wrongSize, 2);
  mnl_attr_put_u16(wrongSize, NFQA_UID, 7);
  datagram.finish();
  Datagram::packetHeader(datagram.packet(1), 3);
  datagram.finish();

  const std::vector<linuxhost::QueueMessage> messages =
      linuxhost::parseQueueDatagram(datagram.bytes());
  // Six messages give five results: the acknowledgement leaves none. The two bad messages do not
  // keep the last packet from being read.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(std::get<QueuedPacket>(messages[0]).packetId, 1u);
  EXPECT_EQ(std::get<NetlinkRefusal>(messages[1]).error, EINVAL);
  EXPECT_EQ(std::get<QueueMessageProblem>(messages[2]), QueueMessageProblem::noPacketHeader);
  EXPECT_EQ(std::get<QueueMessageProblem>(messages[3]), QueueMessageProblem::malformed);
  EXPECT_EQ(std::get<QueuedPacket>(messages[4]).packetId, 3u);
}

TEST(QueueMessageParser, StopsAtAMessageCutShort) {
  Datagram datagram;
  Datagram::packetHeader(datagram.packet(1), 1);
  datagram.finish();
  Datagram::packetHeader(datagram.packet(1), 2);
  datagram.finish();
  // Each message takes 32 bytes: 16 of netlink header, 4 of nfgenmsg, 12 for the padded packet
  // header. Of the 64 the last 4 are cut, so the second claims 32 where 28 are left.
  const std::vector<linuxhost::QueueMessage> messages =
      linuxhost::parseQueueDatagram(datagram.bytes(4));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::get<QueuedPacket>(messages[0]).packetId, 1u);
  EXPECT_EQ(std::get<QueueMessageProblem>(messages[1]), QueueMessageProblem::truncated);
}

TEST(QueueMessageParser, TakesALengthBeyondTheDatagramForACutMessage) {
  Datagram datagram;
  Datagram::packetHeader(datagram.packet(1), 1);
  datagram.finish();
  std::vector<std::uint32_t> storage(64, 0);
  std::memcpy(storage.data(), datagram.bytes().data(), datagram.bytes().size());
  auto* header = reinterpret_cast<nlmsghdr*>(storage.data());
  // The first two run far past the 256 bytes and are negative if read as a signed int; 0 and 15
  // are shorter than the 16-byte header itself. Parsing has to end there: a loop advancing by a
  // length of 0 would never get on.
  for (const std::uint32_t length : {0xfffffff0u, 0x80000000u, 0u, 15u}) {
    header->nlmsg_len = length;
    const std::vector<linuxhost::QueueMessage> messages = linuxhost::parseQueueDatagram(
        {reinterpret_cast<const std::uint8_t*>(storage.data()), storage.size() * 4});
    ASSERT_EQ(messages.size(), 1u) << length;
    EXPECT_EQ(std::get<QueueMessageProblem>(messages[0]), QueueMessageProblem::truncated);
  }
}

TEST(QueueMessageParser, RefusesABufferOffItsAlignment) {
  std::vector<std::uint32_t> storage(8, 0);
  // The vector starts on a 4-byte boundary, so one byte further on cannot be aligned for an
  // nlmsghdr.
  const auto* shifted = reinterpret_cast<const std::uint8_t*>(storage.data()) + 1;
  const std::vector<linuxhost::QueueMessage> messages =
      linuxhost::parseQueueDatagram({shifted, 20});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<QueueMessageProblem>(messages[0]), QueueMessageProblem::misaligned);
}

// The kernel ends a datagram's last message right after the packet's bytes, unaligned; an
// attribute that claims the padding that would follow lies past the datagram.
TEST(QueueMessageParser, KeepsEveryAttributeWithinItsMessage) {
  Datagram datagram;
  nlmsghdr* header = datagram.packet(1);
  Datagram::packetHeader(header, 9);
  const std::string captured = "abcde";  // 5 bytes: the message ends 3 bytes short of alignment
  mnl_attr_put(header, NFQA_PAYLOAD, captured.size(), captured.data());
  // With padding the message is 16 + 4 + 12 + 12 = 44 bytes; now it is 41. finish() is not used,
  // since it would round the length up to 44 again.
  header->nlmsg_len -= 3;  // as the kernel sends it: no padding after the payload
  const std::size_t length = header->nlmsg_len;
  auto* payload = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(header) + length -
                                            captured.size() - sizeof(nlattr));
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(header), length};

  const std::vector<linuxhost::QueueMessage> whole = linuxhost::parseQueueDatagram(bytes);
  ASSERT_EQ(whole.size(), 1u);
  const QueuedPacket& packet = std::get<QueuedPacket>(whole[0]);
  EXPECT_EQ(std::string(packet.packet.begin(), packet.packet.end()), captured);

  // The attribute starts at byte 32 and its length goes from 9 to 12, so it would end at 44 of 41
  // bytes.
  payload->nla_len += 3;  // into the padding, past the datagram's last byte
  const std::vector<linuxhost::QueueMessage> past = linuxhost::parseQueueDatagram(bytes);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(std::get<QueueMessageProblem>(past[0]), QueueMessageProblem::malformed);
}

}  // namespace
