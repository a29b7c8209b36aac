#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "interception/FairBacklog.h"
#include "interception/InterceptionMarks.h"
#include "interception/OutboundStreams.h"
#include "interception/PacketInterception.h"
#include "interception/PacketParser.h"
#include "interception/QueueMessageParser.h"
#include "interception/SocketDestroyer.h"
#include "interception/VerdictCache.h"
#include "platform/Mutex.h"
#include "platform/RealtimeWallClock.h"
#include "services/RefusalLogLimiter.h"

struct mnl_socket;

namespace linuxhost {

struct FlowQueueSettings {
  InterceptionQueues queues;
  // New flows need their headers only (IPv6 with extension headers and TCP with every option
  // fit); watched payload is handed over as a bounded prefix, its whole length given beside it.
  std::uint32_t newFlowCopyRange = 256;
  std::uint32_t payloadCopyRange = 512;
  // What the kernel holds for the queue at most, the packets read and not judged yet included;
  // beyond it the kernel drops (a full queue never lets a packet through unjudged). Far above
  // what every user's backlog may hold together at its default bound.
  std::uint32_t queueMaxLength = 65536;
  int receiveBufferBytes = 8 << 20;
  std::chrono::steady_clock::duration verdictCacheLifetime = std::chrono::seconds(10);
  std::size_t verdictCacheCapacity = 16384;
  std::size_t watchedFlowCapacity = 65536;
  // Threads judging packets at once; 0: the processor count, at least 2 and at most 4.
  std::size_t judgeThreads = 0;
  // Packets of one user read and not judged yet; what comes beyond is dropped.
  std::size_t backlogPerUser = 2048;
};

// The kernel's queues of new flows and of watched payload (NFQUEUE, libmnl and
// libnetfilter_queue's message calls). One thread reads everything the kernel hands over as soon
// as it comes, in batches, and puts it into a backlog per user (FairBacklog); several judging
// threads take from it in turn and each sends the verdict of what it judged at once, so a
// verdict's write (in which the kernel carries the packet on) never holds up another flow's
// judgement, and one user's flood waits behind itself, not in front of everybody else.
//
// Every verdict that is not "pass" goes back with NF_REPEAT and a verdict mark, which the mangle
// chain turns into the connection's conntrack bits (see InterceptionMarks.h) and then clears. A
// socket's own mark is therefore not carried by the one packet that meets such a verdict (the
// SYN of a watched, taken-over or rejected connection; the watched packet of a kill); the
// application's later packets carry it as before.
//
// Queue flags: the socket owner's UID/GID and GSO (packets are handed over unsegmented: the
// parser reads headers only and never checks or rewrites a checksum, so "checksum not ready"
// packets are fine as they are). Not fail-open: a full queue or socket drops what does not fit
// instead of passing it; only a queue nobody reads passes its packets, and only when the rules
// say so (--queue-bypass). Conntrack data is asked for and left out when the kernel has no
// netlink glue for it; nothing here depends on it.
//
// Outcomes (each with its log line):
//   - a packet whose headers cannot be read to its transport header (cut short by the copy
//     range, malformed, neither TCP nor UDP, not IP): refused (reset or dropped), never passed;
//     "Queued packet %ld not judged (%{public}s): refused"
//   - a later fragment (no transport header; its first fragment was judged): the packet passes;
//     "Queued packet %ld not judged (%{public}s): passed"
//   - message without a packet id, or garbled: nothing to answer, the rest goes on;
//     "Queue message dropped: %{public}s"
//   - handler threw or is missing: the flow passes; "Flow handler failed (%{public}s): passed"
//   - the socket overflowed (ids skipped): the kernel dropped them;
//     "Queue %ld overflowed: %ld packets dropped without a verdict"
//   - a user's backlog is full: the packet is dropped; at most one line a second per user,
//     "Backlog of user %ld full: %ld packets dropped without a verdict"
//   - the kernel refused a verdict: logged, the kernel keeps the packet;
//     "Verdict refused by the kernel: %{public}s"
//   - takeOver for a UDP flow: the flow passes; "takeOver asked for a UDP flow: passed"
//   - kill, socket destruction failed: the connection is reset by the rules;
//     "Socket of a killed flow not destroyed: %{public}s"
//   - no conntrack data from this kernel: the queue runs without it;
//     "Queue %ld runs without conntrack data: %{public}s"
class NetfilterFlowQueue final : public FlowQueue {
 public:
  // Everything opened here and in `start` belongs to the calling thread's network namespace.
  explicit NetfilterFlowQueue(FlowQueueSettings settings = {});
  ~NetfilterFlowQueue() override;
  NetfilterFlowQueue(const NetfilterFlowQueue&) = delete;
  NetfilterFlowQueue& operator=(const NetfilterFlowQueue&) = delete;

  std::optional<platform::Error> start(NewFlowHandler onNewFlow, PayloadHandler onPayload,
                                       TakeOverSent afterTakeOver) override;
  void stop() override;
  bool destroy(const FlowTuple& tuple) override;

  // The judging threads `start` runs.
  [[nodiscard]] std::size_t judgeThreads() const { return judges_; }

 private:
  struct Verdict {
    std::uint16_t queue;
    std::uint32_t packetId;
    int verdict;  // NF_ACCEPT, NF_DROP, NF_REPEAT
    std::optional<std::uint32_t> mark;
  };
  using Verdicts = std::vector<Verdict>;
  // A packet read and parsed, waiting for its judgement; `queued.packet` points into `bytes`.
  struct HeldPacket {
    QueuedPacket queued;
    std::vector<std::uint8_t> bytes;
    ParsedPacket parsed;
  };
  using Backlog = FairBacklog<std::unique_ptr<HeldPacket>>;

  std::optional<platform::Error> configure(std::uint16_t queue, std::uint32_t copyRange);
  std::optional<int> sendConfiguration(std::vector<char>& message);
  void readContinuously();
  // Reads what the kernel has; false once there is nothing more for now.
  bool readBatch(Verdicts& verdicts);
  // Judged here when it is `lone` (all there was to read) and the backlog idle, else handed to
  // the backlog.
  void hold(const QueuedPacket& packet, Verdicts& verdicts);
  void judgeInTurn();
  void judge(HeldPacket& held, Verdicts& verdicts);
  void judgeNewFlow(HeldPacket& held, Verdicts& verdicts);
  void judgePayload(HeldPacket& held, Verdicts& verdicts);
  void noteSkippedIds(const QueuedPacket& packet);
  void noteDropped(Backlog::User user);
  void sendVerdicts(Verdicts& verdicts);
  // The kill of a watched flow: the socket destroyed, and the packet refused (the rules reset
  // every later packet of the connection).
  void kill(const QueuedPacket& packet, const FlowTuple& tuple, Verdicts& verdicts);

  const FlowQueueSettings settings_;
  const std::size_t judges_;
  SocketDestroyer destroyer_;
  mnl_socket* socket_ = nullptr;
  std::uint32_t portId_ = 0;
  std::uint32_t sequence_ = 0;
  int wakeFd_ = -1;
  std::thread reader_;
  std::vector<std::thread> judgeThreads_;
  std::unique_ptr<Backlog> backlog_;
  NewFlowHandler onNewFlow_;
  PayloadHandler onPayload_;
  TakeOverSent afterTakeOver_;
  // Shared by the judging threads.
  platform::Mutex flowsMutex_;
  VerdictCache cache_ GUARDED_BY(flowsMutex_);
  OutboundStreams streams_ GUARDED_BY(flowsMutex_);
  // The reading thread alone touches what follows.
  std::map<std::uint16_t, std::uint32_t> lastPacketId_;
  std::vector<std::uint32_t> receiveStorage_;
  platform::SteadyMonotonicClock clock_;
  RefusalLogLimiter dropLog_;
};

}  // namespace linuxhost
