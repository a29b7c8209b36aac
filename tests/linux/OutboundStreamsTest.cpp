/*
 * Checks how OutboundStreams turns TCP sequence numbers and UDP datagram sizes into byte offsets
 * within a flow, and which flow it drops when full. A flow starts with beginTcp or with the first
 * offset asked for it, and ends with forget or by being pushed out. Asking for an offset changes
 * the state, so the order of the checks matters.
 */
#include "interception/OutboundStreams.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

using linuxhost::FlowTuple;
using linuxhost::OutboundStreams;

// The tests tell flows apart by local port alone; the remote port is the same throughout.
FlowTuple tupleFrom(std::uint8_t protocol, std::uint16_t localPort) {
  FlowTuple tuple;
  tuple.protocol = protocol;
  tuple.local.family = tuple.remote.family = AF_INET;
  tuple.local.port = localPort;
  tuple.remote.port = 443;
  return tuple;
}

// The SYN itself uses up one sequence number: after 1000 the first byte is 1001, at offset 0.
TEST(OutboundStreams, TcpOffsetsCountFromTheByteAfterTheSyn) {
  OutboundStreams streams(10);
  const FlowTuple flow = tupleFrom(IPPROTO_TCP, 1);
  streams.beginTcp(flow, 1000);
  EXPECT_EQ(streams.tcpOffset(flow, 1001), 0u);
  EXPECT_EQ(streams.tcpOffset(flow, 1006), 5u);
  EXPECT_EQ(streams.tcpOffset(flow, 1001), 0u);  // a retransmission
}

TEST(OutboundStreams, TcpOffsetsGoOnPastTheSequenceNumbersWrap) {
  OutboundStreams streams(10);
  const FlowTuple flow = tupleFrom(IPPROTO_TCP, 1);
  streams.beginTcp(flow, 0xfffffff0u);
  EXPECT_EQ(streams.tcpOffset(flow, 0xfffffff1u), 0u);
  EXPECT_EQ(streams.tcpOffset(flow, 0x10u), 0x1fu);
  // Each step forward from here stays below 2^31, half the sequence space, so ahead and behind
  // cannot be confused.
  EXPECT_EQ(streams.tcpOffset(flow, 0x7ffffff0u), 0x7fffffffu);
  EXPECT_EQ(streams.tcpOffset(flow, 0xbfffffffu), 0xc000000eu);
  // The same number as the first byte's, now a whole turn of 2^32 later.
  EXPECT_EQ(streams.tcpOffset(flow, 0xfffffff1u), 0x100000000u);
  EXPECT_EQ(streams.tcpOffset(flow, 0xfffffff0u), 0xffffffffu);  // just behind, no wrap back
}

TEST(OutboundStreams, AFlowMetMidwayCountsFromItsFirstSeenByte) {
  OutboundStreams streams(10);
  const FlowTuple flow = tupleFrom(IPPROTO_TCP, 1);
  // Without beginTcp there is no SYN to skip, so 5000 itself is offset 0.
  EXPECT_EQ(streams.tcpOffset(flow, 5000), 0u);
  EXPECT_EQ(streams.tcpOffset(flow, 5100), 100u);
}

TEST(OutboundStreams, UdpOffsetsAddUpTheDatagrams) {
  OutboundStreams streams(10);
  const FlowTuple flow = tupleFrom(IPPROTO_UDP, 1);
  EXPECT_EQ(streams.udpOffset(flow, 5), 0u);
  // The result is where this datagram starts, before its own size is added: 5, then 5 + 7 = 12.
  EXPECT_EQ(streams.udpOffset(flow, 7), 5u);
  EXPECT_EQ(streams.udpOffset(flow, 1), 12u);
  streams.forget(flow);
  EXPECT_EQ(streams.udpOffset(flow, 3), 0u);
}

TEST(OutboundStreams, BeyondItsCapacityForgetsTheOldestFlow) {
  OutboundStreams streams(2);
  for (const std::uint16_t port : {1, 2, 3}) {
    (void)streams.udpOffset(tupleFrom(IPPROTO_UDP, port), 10);
  }
  // Flow 1 was pushed out by flow 3 and starts afresh, which in turn pushes out flow 2, not 3.
  EXPECT_EQ(streams.udpOffset(tupleFrom(IPPROTO_UDP, 1), 1), 0u);
  EXPECT_EQ(streams.udpOffset(tupleFrom(IPPROTO_UDP, 3), 1), 10u);
}

TEST(OutboundStreams, AFlowForgottenAndBegunAgainIsTheNewestAndTheOldestGoesFirst) {
  OutboundStreams streams(2);
  const FlowTuple first = tupleFrom(IPPROTO_UDP, 1);
  const FlowTuple second = tupleFrom(IPPROTO_UDP, 2);
  (void)streams.udpOffset(first, 10);
  (void)streams.udpOffset(second, 10);
  streams.forget(first);
  EXPECT_EQ(streams.udpOffset(first, 4), 0u);
  (void)streams.udpOffset(tupleFrom(IPPROTO_UDP, 3), 10);
  // Asked before the second flow, because that question begins the second again and would push
  // this one out.
  EXPECT_EQ(streams.udpOffset(first, 1), 4u) << "begun again after the second, so it stays";
  EXPECT_EQ(streams.udpOffset(second, 1), 0u) << "the oldest standing flow went";
}

TEST(OutboundStreams, ManyForgottenFlowsNeverPushOutTheOnesStillWatched) {
  OutboundStreams streams(4);
  const FlowTuple kept = tupleFrom(IPPROTO_UDP, 1);
  (void)streams.udpOffset(kept, 10);
  // At most two flows stand at once, so forgotten ones must not count towards the capacity of 4.
  for (std::uint16_t port = 2; port < 200; ++port) {
    const FlowTuple passing = tupleFrom(IPPROTO_UDP, port);
    (void)streams.udpOffset(passing, 1);
    streams.forget(passing);
  }
  EXPECT_EQ(streams.udpOffset(kept, 1), 10u);
}

}  // namespace
