#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "interception/FlowTuple.h"

namespace linuxhost {

// Where each watched flow's outbound stream stands, so that a batch carries its offset from the
// flow's first byte: TCP from the sequence number (the first byte follows the SYN's), UDP by
// adding up the datagrams. A flow first met in the middle (its SYN seen by an earlier run)
// counts from the first byte seen. Beyond `capacity` flows the oldest is forgotten. Used from
// the queue's thread alone.
class OutboundStreams {
 public:
  explicit OutboundStreams(std::size_t capacity);

  // A TCP flow whose SYN carried `synSequence`.
  void beginTcp(const FlowTuple& tuple, std::uint32_t synSequence);
  // The offset of a TCP segment starting at `sequence`.
  [[nodiscard]] std::uint64_t tcpOffset(const FlowTuple& tuple, std::uint32_t sequence);
  // The offset of the next datagram of a UDP flow, which is `length` bytes long.
  [[nodiscard]] std::uint64_t udpOffset(const FlowTuple& tuple, std::uint64_t length);
  void forget(const FlowTuple& tuple);

 private:
  struct Stream {
    std::uint32_t base = 0;      // TCP: the sequence number of byte 0
    std::uint64_t furthest = 0;  // the highest offset seen, to carry the 32-bit wrap
    std::uint64_t serial = 0;    // which entry of the order stands for it
  };
  struct Begun {
    FlowTuple tuple;
    std::uint64_t serial = 0;
  };
  Stream& streamOf(const FlowTuple& tuple, std::uint32_t base);
  bool stands(const Begun& begun) const;

  const std::size_t capacity_;
  std::unordered_map<FlowTuple, Stream, FlowTupleHash> streams_;
  // Oldest first. A forgotten stream's entry stays until it is met (a search at every forget
  // would cost a pass over all of them per new flow); past twice the capacity the order is
  // rebuilt without such entries.
  std::deque<Begun> order_;
  std::uint64_t nextSerial_ = 0;
};

}  // namespace linuxhost
