#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "interception/PacketParser.h"
#include "interception/QueueMessageParser.h"

namespace forkgate::fuzz {

// Arbitrary bytes as a queued packet: the parser never reads past them, and what it parses is
// self-consistent. True when the bytes parse.
inline bool checkPacket(std::span<const std::uint8_t> bytes) {
  const auto result = linuxhost::parsePacket(bytes);
  const auto* packet = std::get_if<linuxhost::ParsedPacket>(&result);
  if (packet == nullptr) return false;
  const linuxhost::FlowTuple& tuple = packet->tuple;
  if (packet->headerLength > bytes.size()) std::abort();
  if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP) std::abort();
  if (tuple.local.family != tuple.remote.family) std::abort();
  if (tuple.local.family != (bytes[0] >> 4 == 4 ? AF_INET : AF_INET6)) std::abort();
  return true;
}

// Arbitrary bytes as a datagram of a queue socket: every packet found lies within them, is no
// longer than its stated length, and goes through the packet check. True when a packet is found.
inline bool checkQueueDatagram(std::span<const std::uint8_t> bytes) {
  // The socket's buffer is aligned; so is this copy.
  std::vector<std::uint32_t> aligned((bytes.size() + 3) / 4);
  if (!bytes.empty()) std::memcpy(aligned.data(), bytes.data(), bytes.size());
  const std::span<const std::uint8_t> datagram(
      reinterpret_cast<const std::uint8_t*>(aligned.data()), bytes.size());
  bool foundPacket = false;
  for (const linuxhost::QueueMessage& message : linuxhost::parseQueueDatagram(datagram)) {
    const auto* packet = std::get_if<linuxhost::QueuedPacket>(&message);
    if (packet == nullptr) continue;
    foundPacket = true;
    if (!packet->packet.empty() &&
        (packet->packet.data() < datagram.data() ||
         packet->packet.data() + packet->packet.size() > datagram.data() + datagram.size())) {
      std::abort();
    }
    if (packet->packetLength < packet->packet.size()) std::abort();
    (void)checkPacket(packet->packet);
  }
  return foundPacket;
}

}  // namespace forkgate::fuzz
