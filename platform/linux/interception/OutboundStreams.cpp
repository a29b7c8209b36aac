#include "interception/OutboundStreams.h"

#include <algorithm>

namespace linuxhost {

OutboundStreams::OutboundStreams(std::size_t capacity) : capacity_(capacity) {}

OutboundStreams::Stream& OutboundStreams::streamOf(const FlowTuple& tuple, std::uint32_t base) {
  const auto [stream, added] = streams_.try_emplace(tuple, Stream{base, 0});
  if (added) {
    order_.push_back(tuple);
    while (streams_.size() > capacity_ && !order_.empty()) {
      if (!(order_.front() == tuple)) streams_.erase(order_.front());
      order_.pop_front();
    }
  }
  return stream->second;
}

void OutboundStreams::beginTcp(const FlowTuple& tuple, std::uint32_t synSequence) {
  forget(tuple);
  (void)streamOf(tuple, synSequence + 1);
}

std::uint64_t OutboundStreams::tcpOffset(const FlowTuple& tuple, std::uint32_t sequence) {
  Stream& stream = streamOf(tuple, sequence);
  // The 32-bit distance from byte 0, placed in the 4 GiB window nearest the furthest offset
  // seen, so a retransmission just behind and a segment past a wrap both land right.
  const std::uint32_t low = sequence - stream.base;
  const std::uint64_t window = stream.furthest & ~0xffffffffull;
  std::uint64_t offset = window | low;
  if (offset + 0x80000000ull < stream.furthest) offset += 0x100000000ull;
  if (offset > stream.furthest + 0x80000000ull && offset >= 0x100000000ull) {
    offset -= 0x100000000ull;
  }
  stream.furthest = std::max(stream.furthest, offset);
  return offset;
}

std::uint64_t OutboundStreams::udpOffset(const FlowTuple& tuple, std::uint64_t length) {
  Stream& stream = streamOf(tuple, 0);
  const std::uint64_t offset = stream.furthest;
  stream.furthest += length;
  return offset;
}

void OutboundStreams::forget(const FlowTuple& tuple) {
  streams_.erase(tuple);
  std::erase(order_, tuple);
}

}  // namespace linuxhost
