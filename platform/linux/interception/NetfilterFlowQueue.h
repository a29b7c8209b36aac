#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "interception/InterceptionMarks.h"
#include "interception/OutboundStreams.h"
#include "interception/PacketInterception.h"
#include "interception/PacketParser.h"
#include "interception/QueueMessageParser.h"
#include "interception/SocketDestroyer.h"
#include "interception/VerdictCache.h"

struct mnl_socket;

namespace linuxhost {

struct FlowQueueSettings {
  InterceptionQueues queues;
  // New flows need their headers only (IPv6 with extension headers and TCP with every option
  // fit); watched payload is handed over as a bounded prefix, its whole length given beside it.
  std::uint32_t newFlowCopyRange = 256;
  std::uint32_t payloadCopyRange = 512;
  // Far above what the receive buffer holds, so an overflow happens at the socket, where the gap
  // it leaves in the packet ids shows it, rather than silently at the queue's length.
  std::uint32_t queueMaxLength = 65536;
  int receiveBufferBytes = 8 << 20;
  std::chrono::steady_clock::duration verdictCacheLifetime = std::chrono::seconds(10);
  std::size_t verdictCacheCapacity = 16384;
  std::size_t watchedFlowCapacity = 65536;
};

// The kernel's queues of new flows and of watched payload (NFQUEUE, libmnl and
// libnetfilter_queue's message calls), read on a thread of the queue's own in batches, the
// verdicts of a batch sent in one write.
//
// Every verdict that is not "pass" goes back with NF_REPEAT and a verdict mark, which the mangle
// chain turns into the connection's conntrack bits (see InterceptionMarks.h) and then clears. A
// socket's own mark is therefore not carried by the one packet that meets such a verdict (the
// SYN of a watched, taken-over or rejected connection; the watched packet of a kill); the
// application's later packets carry it as before.
//
// Queue flags: the socket owner's UID/GID, GSO (packets are handed over unsegmented: the parser
// reads headers only and never checks or rewrites a checksum, so "checksum not ready" packets
// are fine as they are), and fail-open. Conntrack data is asked for and left out when the kernel
// has no netlink glue for it; nothing here depends on it.
//
// Outcomes (each with its log line):
//   | event                                    | outcome                                 | log line
//   | malformed or truncated message with id   | the packet passes                       | "Queued
//   packet %ld not judged (%{public}s): passed" | message without a packet id, or garbled  |
//   nothing to answer; the rest goes on     | "Queue message dropped: %{public}s" | packet neither
//   TCP nor UDP, or not IP    | the packet passes                       | "Queued packet %ld not
//   judged (%{public}s): passed" | handler threw or is missing              | the flow passes |
//   "Flow handler failed (%{public}s): passed" | the queue overflowed (ids skipped)       | the
//   kernel passed them (fail-open)      | "Queue %ld overflowed: %ld packets passed without a
//   verdict" | the kernel refused a verdict             | logged; the kernel keeps the packet     |
//   "Verdict refused by the kernel: %{public}s" | takeOver for a UDP flow                  | the
//   flow passes                         | "takeOver asked for a UDP flow: passed" | kill, socket
//   destruction failed          | the connection is reset by the rules    | "Socket of a killed
//   flow not destroyed: %{public}s" | no conntrack data from this kernel       | the queue runs
//   without it               | "Queue %ld runs without conntrack data: %{public}s"
class NetfilterFlowQueue final : public FlowQueue {
 public:
  // Everything opened here and in `start` belongs to the calling thread's network namespace.
  explicit NetfilterFlowQueue(FlowQueueSettings settings = {});
  ~NetfilterFlowQueue() override;
  NetfilterFlowQueue(const NetfilterFlowQueue&) = delete;
  NetfilterFlowQueue& operator=(const NetfilterFlowQueue&) = delete;

  std::optional<platform::Error> start(NewFlowHandler onNewFlow, PayloadHandler onPayload) override;
  void stop() override;
  bool destroy(const FlowTuple& tuple) override;

 private:
  struct Verdict {
    std::uint16_t queue;
    std::uint32_t packetId;
    int verdict;  // NF_ACCEPT, NF_DROP, NF_REPEAT
    std::optional<std::uint32_t> mark;
  };

  std::optional<platform::Error> configure(std::uint16_t queue, std::uint32_t copyRange);
  std::optional<int> sendConfiguration(std::vector<char>& message);
  void run();
  void readBatch(bool passEverything);
  void judge(const QueuedPacket& packet);
  // The packet's headers; a packet that does not parse is passed, with its log line.
  std::optional<ParsedPacket> parsedOrPassed(const QueuedPacket& queued);
  void judgeNewFlow(const QueuedPacket& packet);
  void judgePayload(const QueuedPacket& packet);
  void noteSkippedIds(const QueuedPacket& packet);
  void answer(const QueuedPacket& packet, int verdict, std::optional<std::uint32_t> mark = {});
  void sendVerdicts();
  // The kill of a watched flow: the socket destroyed, and the packet refused (the rules reset
  // every later packet of the connection).
  void kill(const QueuedPacket& packet, const FlowTuple& tuple);

  const FlowQueueSettings settings_;
  SocketDestroyer destroyer_;
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 0;
  int wakeFd_ = -1;
  std::thread thread_;
  NewFlowHandler onNewFlow_;
  PayloadHandler onPayload_;
  // The queue's thread alone touches what follows.
  VerdictCache cache_;
  OutboundStreams streams_;
  std::map<std::uint16_t, std::uint32_t> lastPacketId_;
  std::vector<Verdict> pending_;
  std::vector<std::uint32_t> receiveStorage_;
};

}  // namespace linuxhost
