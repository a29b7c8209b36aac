#include "interception/OutboundStreams.h"

#include <algorithm>

namespace linuxhost {

OutboundStreams::OutboundStreams(std::size_t capacity) : capacity_(capacity) {}

bool OutboundStreams::stands(const Begun& begun) const {
  const auto found = streams_.find(begun.tuple);
  return found != streams_.end() && found->second.serial == begun.serial;
}

OutboundStreams::Stream& OutboundStreams::streamOf(const FlowTuple& tuple, std::uint32_t base) {
  const std::uint64_t serial = nextSerial_;
  const auto [stream, added] = streams_.try_emplace(tuple, Stream{base, 0, serial});
  if (!added) return stream->second;
  ++nextSerial_;
  order_.push_back(Begun{tuple, serial});
  while (streams_.size() > capacity_ && !order_.empty()) {
    const Begun oldest = order_.front();
    order_.pop_front();
    if (oldest.serial != serial && stands(oldest)) streams_.erase(oldest.tuple);
  }
  if (order_.size() > 2 * capacity_) {
    std::deque<Begun> kept;
    for (const Begun& begun : order_) {
      if (stands(begun)) kept.push_back(begun);
    }
    order_ = std::move(kept);
  }
  // Erasing other entries of an unordered map leaves this one where it is.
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

void OutboundStreams::forget(const FlowTuple& tuple) { streams_.erase(tuple); }

}  // namespace linuxhost
