#include "interception/NetfilterFlowQueue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
// libnetfilter_queue's header needs the types above declared first.
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>

#include "interception/InterceptionLog.h"
#include "interception/PacketParser.h"

namespace linuxhost {

namespace {

constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpAck = 0x10;
// Datagrams read at once, and the room of each: more than a message of the largest copy range.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kDatagramBytes = 8192;
constexpr std::uint32_t kLargestCopyRange = 4096;
// Not NFQA_CFG_F_FAIL_OPEN: what does not fit is dropped, never passed unjudged.
constexpr std::uint32_t kRequestedFlags =
    NFQA_CFG_F_GSO | NFQA_CFG_F_UID_GID | NFQA_CFG_F_CONNTRACK;
constexpr std::size_t kFewestJudges = 2;
constexpr std::size_t kMostJudges = 4;
// A user whose backlog overflows is named in the log at most this often.
constexpr double kDropLineIntervalSeconds = 1;

platform::Error queueError(const std::string& what, int error) {
  return platform::Error{kInterceptionErrorDomain, error, what + ": " + std::strerror(error)};
}

// The fallback has the handler's own return type, so each caller names the verdict that lets
// traffic through: pass for a new flow, passAll for a payload. Exceptions end here because one
// that left the queue's thread would terminate the process.
template <class Handler, class Argument>
auto callHandler(const Handler& handler, const Argument& argument,
                 decltype(handler(argument)) fallback) {
  if (!handler) {
    interceptionLog().error("Flow handler failed (%{public}s): passed", "no handler");
    return fallback;
  }
  try {
    return handler(argument);
  } catch (const std::exception& failure) {
    interceptionLog().error("Flow handler failed (%{public}s): passed", failure.what());
  } catch (...) {
    interceptionLog().error("Flow handler failed (%{public}s): passed", "unknown exception");
  }
  return fallback;
}

std::size_t judgesFor(const FlowQueueSettings& settings) {
  if (settings.judgeThreads != 0) return settings.judgeThreads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), kFewestJudges, kMostJudges);
}

}  // namespace

NetfilterFlowQueue::NetfilterFlowQueue(FlowQueueSettings settings)
    : settings_(settings),
      judges_(judgesFor(settings)),
      cache_(settings.verdictCacheLifetime, settings.verdictCacheCapacity),
      streams_(settings.watchedFlowCapacity),
      receiveStorage_(kBatch * kDatagramBytes / sizeof(std::uint32_t)),
      dropLog_(kDropLineIntervalSeconds) {}

NetfilterFlowQueue::~NetfilterFlowQueue() { stop(); }

// Sends the message at the start of the buffer and waits for its acknowledgement; returns nothing
// on success, otherwise the errno. It reads the socket itself, so it must run before the thread
// starts, or the two would take each other's messages.
std::optional<int> NetfilterFlowQueue::sendConfiguration(std::vector<char>& message) {
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  header->nlmsg_flags |= NLM_F_ACK;
  header->nlmsg_seq = ++sequence_;
  if (mnl_socket_sendto(socket_, header, header->nlmsg_len) < 0) return errno;
  std::vector<std::uint32_t> answer(kDatagramBytes / sizeof(std::uint32_t));
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket_, answer.data(), kDatagramBytes);
    if (received < 0) return errno;
    // An acknowledgement with error 0 gives MNL_CB_STOP, and one with an error sets errno and
    // gives MNL_CB_ERROR. Any other result means the acknowledgement is still to come, so the loop
    // reads on.
    const int result = mnl_cb_run(answer.data(), static_cast<std::size_t>(received), sequence_,
                                  portId_, nullptr, nullptr);
    if (result == MNL_CB_ERROR) return errno;
    if (result == MNL_CB_STOP) return std::nullopt;
  }
}

std::optional<platform::Error> NetfilterFlowQueue::configure(std::uint16_t queue,
                                                             std::uint32_t copyRange) {
  std::vector<char> buffer(kDatagramBytes);
  // Each request is built anew in the same zeroed buffer, so the header returned here is also what
  // sendConfiguration finds at the buffer's start.
  const auto fresh = [&] {
    std::fill(buffer.begin(), buffer.end(), 0);
    return nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
  };
  nfq_nlmsg_cfg_put_cmd(fresh(), AF_INET, NFQNL_CFG_CMD_BIND);
  if (std::optional<int> error = sendConfiguration(buffer)) {
    return queueError("queue " + std::to_string(queue) + " could not be bound", *error);
  }
  nlmsghdr* parameters = fresh();
  // The copy range is capped at 4096 so that a packet's bytes and its netlink attributes fit one
  // 8192-byte receive slot.
  nfq_nlmsg_cfg_put_params(parameters, NFQNL_COPY_PACKET,
                           static_cast<int>(std::min(copyRange, kLargestCopyRange)));
  nfq_nlmsg_cfg_put_qmaxlen(parameters, settings_.queueMaxLength);
  if (std::optional<int> error = sendConfiguration(buffer)) {
    return queueError("queue " + std::to_string(queue) + " refused its parameters", *error);
  }
  // Tries all flags first and, if the kernel answers EOPNOTSUPP, once more without CONNTRACK. The
  // second round has that bit cleared, so any error there is final and the loop ends after two
  // rounds at most.
  for (std::uint32_t flags = kRequestedFlags;; flags &= ~NFQA_CFG_F_CONNTRACK) {
    nlmsghdr* settings = fresh();
    mnl_attr_put_u32(settings, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(settings, NFQA_CFG_MASK, htonl(flags));
    const std::optional<int> error = sendConfiguration(buffer);
    if (!error) return std::nullopt;
    if ((flags & NFQA_CFG_F_CONNTRACK) == 0 || *error != EOPNOTSUPP) {
      return queueError("queue " + std::to_string(queue) + " refused its flags", *error);
    }
    interceptionLog().info("Queue %ld runs without conntrack data: %{public}s",
                           static_cast<long>(queue), std::strerror(*error));
  }
}

std::optional<platform::Error> NetfilterFlowQueue::start(NewFlowHandler onNewFlow,
                                                         PayloadHandler onPayload,
                                                         TakeOverSent afterTakeOver) {
  if (socket_ != nullptr)
    return platform::Error{kInterceptionErrorDomain, EALREADY, "queue already started"};
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket_ == nullptr) return queueError("netfilter socket", errno);
  const int fd = mnl_socket_get_fd(socket_);
  const int bufferBytes = settings_.receiveBufferBytes;
  const int on = 1;
  std::optional<platform::Error> failure;
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    failure = queueError("netfilter socket bind", errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0 &&
             ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes) != 0) {
    failure = queueError("queue receive buffer", errno);
  } else if (::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) != 0) {
    failure = queueError("NETLINK_NO_ENOBUFS", errno);
  }
  portId_ = mnl_socket_get_portid(socket_);
  if (!failure) failure = configure(settings_.queues.newFlows, settings_.newFlowCopyRange);
  if (!failure) failure = configure(settings_.queues.payload, settings_.payloadCopyRange);
  if (!failure) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) failure = queueError("queue wake-up", errno);
  }
  if (failure) {
    mnl_socket_close(socket_);  // unbinds whatever was bound
    socket_ = nullptr;
    return failure;
  }
  onNewFlow_ = std::move(onNewFlow);
  onPayload_ = std::move(onPayload);
  afterTakeOver_ = std::move(afterTakeOver);
  backlog_ = std::make_unique<Backlog>(settings_.backlogPerUser, judges_);
  for (std::size_t i = 0; i < judges_; ++i) judgeThreads_.emplace_back([this] { judgeInTurn(); });
  reader_ = std::thread([this] { readContinuously(); });
  return std::nullopt;
}

void NetfilterFlowQueue::stop() {
  if (socket_ == nullptr) return;
  const std::uint64_t one = 1;
  if (reader_.joinable()) {
    (void)!::write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  // What the kernel handed over but nobody answered yet would be dropped with the socket: it
  // passes instead, as it would once nobody reads the queue.
  Verdicts verdicts;
  if (backlog_) {
    for (const std::unique_ptr<HeldPacket>& held : backlog_->close()) {
      verdicts.push_back(Verdict{held->queued.queueNumber, held->queued.packetId, NF_ACCEPT, {}});
    }
  }
  for (std::thread& judge : judgeThreads_) judge.join();
  judgeThreads_.clear();
  for (;;) {
    std::array<std::uint32_t, kDatagramBytes / sizeof(std::uint32_t)> storage;
    const ssize_t received =
        ::recv(mnl_socket_get_fd(socket_), storage.data(), kDatagramBytes, MSG_DONTWAIT);
    if (received <= 0) break;
    for (const QueueMessage& message : parseQueueDatagram(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(storage.data()),
                                           static_cast<std::size_t>(received)))) {
      if (const auto* packet = std::get_if<QueuedPacket>(&message)) {
        verdicts.push_back(Verdict{packet->queueNumber, packet->packetId, NF_ACCEPT, {}});
      }
    }
    sendVerdicts(verdicts);
  }
  sendVerdicts(verdicts);
  backlog_.reset();
  mnl_socket_close(socket_);
  socket_ = nullptr;
  ::close(wakeFd_);
  wakeFd_ = -1;
}

bool NetfilterFlowQueue::destroy(const FlowTuple& tuple) {
  const int error = destroyer_.destroy(tuple);
  if (error != 0) {
    interceptionLog().error("Socket of a killed flow not destroyed: %{public}s",
                            std::strerror(error));
  }
  return error == 0;
}

void NetfilterFlowQueue::readContinuously() {
  const int fd = mnl_socket_get_fd(socket_);
  Verdicts verdicts;
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      interceptionLog().error("Queue stopped reading: %{public}s", std::strerror(errno));
      return;
    }
    if (watched[1].revents != 0) return;
    while (readBatch(verdicts)) {
    }
  }
}

bool NetfilterFlowQueue::readBatch(Verdicts& verdicts) {
  const int fd = mnl_socket_get_fd(socket_);
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  auto* storage = reinterpret_cast<char*>(receiveStorage_.data());
  for (std::size_t i = 0; i < kBatch; ++i) {
    vectors[i] = iovec{storage + i * kDatagramBytes, kDatagramBytes};
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  const int received = ::recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (received <= 0) return false;
  for (int i = 0; i < received; ++i) {
    const std::span<const std::uint8_t> datagram(
        reinterpret_cast<const std::uint8_t*>(vectors[i].iov_base), headers[i].msg_len);
    const std::vector<QueueMessage> messages = parseQueueDatagram(datagram);
    for (const QueueMessage& message : messages) {
      if (const auto* packet = std::get_if<QueuedPacket>(&message)) {
        noteSkippedIds(*packet);
        hold(*packet, verdicts);
      } else if (const auto* refusal = std::get_if<NetlinkRefusal>(&message)) {
        interceptionLog().error("Verdict refused by the kernel: %{public}s",
                                std::strerror(refusal->error));
      } else {
        interceptionLog().error("Queue message dropped: %{public}s",
                                queueMessageProblemName(std::get<QueueMessageProblem>(message)));
      }
    }
  }
  backlog_->wake();
  // The verdicts given here (packets that do not parse, backlogs that are full) go at once.
  sendVerdicts(verdicts);
  return received == static_cast<int>(kBatch);
}

void NetfilterFlowQueue::hold(const QueuedPacket& queued, Verdicts& verdicts) {
  auto parsed = parsePacket(queued.packet);
  if (const PacketProblem* problem = std::get_if<PacketProblem>(&parsed)) {
    if (*problem == PacketProblem::fragment) {
      // A later fragment carries no transport header; its flow was judged by its first one.
      interceptionLog().info("Queued packet %ld not judged (%{public}s): passed",
                             static_cast<long>(queued.packetId), packetProblemName(*problem));
      verdicts.push_back(Verdict{queued.queueNumber, queued.packetId, NF_ACCEPT, {}});
      return;
    }
    // The rules queue TCP and UDP only, so a packet whose headers cannot be read to the
    // transport header (extension headers past the copy range, too many of them) was made so:
    // it is refused, as a flow judged "reject" is, never let through unjudged.
    interceptionLog().info("Queued packet %ld not judged (%{public}s): refused",
                           static_cast<long>(queued.packetId), packetProblemName(*problem));
    verdicts.push_back(
        Verdict{queued.queueNumber, queued.packetId, NF_REPEAT, verdict_mark::kReject});
    return;
  }
  auto held = std::make_unique<HeldPacket>();
  held->queued = queued;
  held->bytes.assign(queued.packet.begin(), queued.packet.end());
  held->queued.packet = held->bytes;
  held->parsed = std::get<ParsedPacket>(std::move(parsed));
  const Backlog::User user = queued.uid ? Backlog::User{*queued.uid} : Backlog::kNoUser;
  const std::size_t flowKey = FlowTupleHash{}(held->parsed.tuple);
  // Never judged here: a judgement that takes long (a lookup of a hostile user's process) would
  // stop the reading of every other user's flows with it.
  if (backlog_->add(user, flowKey, held)) return;
  verdicts.push_back(Verdict{queued.queueNumber, queued.packetId, NF_DROP, {}});
  noteDropped(user);
}

void NetfilterFlowQueue::noteDropped(Backlog::User user) {
  const auto logLine = [](RefusalLogLimiter::PeerKey dropper, std::int64_t count) {
    interceptionLog().error(
        "Backlog of user %ld full: %ld packets dropped without a verdict",
        dropper == RefusalLogLimiter::PeerKey{Backlog::kNoUser} ? -1L : static_cast<long>(dropper),
        static_cast<long>(count));
  };
  const platform::MonotonicTime now = clock_.now();
  // The counts of intervals that are over come out with anyone's next drop; this user's interval,
  // if over, is among them, so a drop the limiter logs is always the first of a new interval.
  for (const RefusalLogLimiter::Unlogged& ended : dropLog_.takeEnded(now)) {
    logLine(ended.peer, ended.count);
  }
  if (dropLog_.noteRefusal(user, now).log) logLine(user, 1);
}

void NetfilterFlowQueue::noteSkippedIds(const QueuedPacket& packet) {
  std::uint32_t& last = lastPacketId_[packet.queueNumber];
  if (last != 0 && packet.packetId > last + 1) {
    interceptionLog().error("Queue %ld overflowed: %ld packets dropped without a verdict",
                            static_cast<long>(packet.queueNumber),
                            static_cast<long>(packet.packetId - last - 1));
  }
  last = std::max(last, packet.packetId);
}

void NetfilterFlowQueue::judgeInTurn() {
  Verdicts verdicts;
  for (;;) {
    const Backlog::Batch batch = backlog_->take();
    if (batch.empty()) return;
    for (const Backlog::Taken& taken : batch) {
      judge(*taken.item, verdicts);
      // Each verdict goes as soon as it is given: the packets after it in the batch, other users'
      // among them, do not hold it up.
      sendVerdicts(verdicts);
    }
    backlog_->done(batch);
  }
}

void NetfilterFlowQueue::judge(HeldPacket& held, Verdicts& verdicts) {
  if (held.queued.queueNumber == settings_.queues.payload) {
    judgePayload(held, verdicts);
  } else {
    judgeNewFlow(held, verdicts);
  }
}

void NetfilterFlowQueue::judgeNewFlow(HeldPacket& held, Verdicts& verdicts) {
  const QueuedPacket& queued = held.queued;
  const ParsedPacket& packet = held.parsed;
  const bool isTcp = packet.tuple.protocol == IPPROTO_TCP;
  const auto now = VerdictCache::Clock::now();
  const std::uint32_t attempt = isTcp ? packet.tcpSequence : 0;
  std::optional<NewFlowVerdict> known;
  {
    platform::MutexLock lock(flowsMutex_);
    known = cache_.recall(packet.tuple, attempt, now);
  }
  NewFlowVerdict verdict = NewFlowVerdict::pass;
  if (known) {
    verdict = *known;
  } else {
    HeldFlow flow{packet.tuple, queued.uid.value_or(0), queued.uid.has_value()};
    verdict = callHandler(onNewFlow_, flow, NewFlowVerdict::pass);
    if (verdict == NewFlowVerdict::takeOver && !isTcp) {
      interceptionLog().info("takeOver asked for a UDP flow: passed");
      verdict = NewFlowVerdict::pass;
    }
    if (verdict != NewFlowVerdict::hold) {
      platform::MutexLock lock(flowsMutex_);
      cache_.remember(packet.tuple, attempt, verdict, now);
    }
  }
  const auto answer = [&](int kind, std::optional<std::uint32_t> mark = {}) {
    verdicts.push_back(Verdict{queued.queueNumber, queued.packetId, kind, mark});
  };
  switch (verdict) {
    case NewFlowVerdict::pass:
      answer(NF_ACCEPT);
      return;
    case NewFlowVerdict::takeOver:
      answer(NF_REPEAT, verdict_mark::kTakeOver);
      return;
    case NewFlowVerdict::hold:
      answer(NF_DROP);
      return;
    case NewFlowVerdict::reject:
      if (isTcp) {
        answer(NF_REPEAT, verdict_mark::kReject);
      } else {
        answer(NF_DROP);
      }
      return;
    case NewFlowVerdict::watch:
      break;
  }
  if (isTcp) {
    if ((packet.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
      platform::MutexLock lock(flowsMutex_);
      streams_.beginTcp(packet.tuple, packet.tcpSequence);
    }
    answer(NF_REPEAT, verdict_mark::kWatch);
    return;
  }
  // A UDP flow's first datagram is its first payload as well.
  judgePayload(held, verdicts);
}

void NetfilterFlowQueue::judgePayload(HeldPacket& held, Verdicts& verdicts) {
  const QueuedPacket& queued = held.queued;
  const ParsedPacket& packet = held.parsed;
  const bool isTcp = packet.tuple.protocol == IPPROTO_TCP;
  const bool isFirstDatagram = !isTcp && queued.queueNumber != settings_.queues.payload;
  const auto answer = [&](int kind, std::optional<std::uint32_t> mark = {}) {
    verdicts.push_back(Verdict{queued.queueNumber, queued.packetId, kind, mark});
  };
  const std::uint64_t length =
      queued.packetLength > packet.headerLength ? queued.packetLength - packet.headerLength : 0;
  if (length == 0) {
    // Acknowledgements and the closing of a connection carry no bytes to judge.
    answer(isFirstDatagram ? NF_REPEAT : NF_ACCEPT,
           isFirstDatagram ? std::optional(verdict_mark::kWatch) : std::nullopt);
    return;
  }
  OutboundPayload payload;
  payload.tuple = packet.tuple;
  {
    platform::MutexLock lock(flowsMutex_);
    payload.offset = isTcp ? streams_.tcpOffset(packet.tuple, packet.tcpSequence)
                           : streams_.udpOffset(packet.tuple, length);
  }
  payload.length = length;
  payload.bytes = queued.packet.subspan(std::min(packet.headerLength, queued.packet.size()));
  const PayloadVerdict verdict = callHandler(onPayload_, payload, PayloadVerdict::passAll);
  if (verdict != PayloadVerdict::pass) {
    platform::MutexLock lock(flowsMutex_);
    streams_.forget(packet.tuple);
  }
  switch (verdict) {
    case PayloadVerdict::pass:
      if (isFirstDatagram) {
        answer(NF_REPEAT, verdict_mark::kWatch);
      } else {
        answer(NF_ACCEPT);
      }
      return;
    case PayloadVerdict::passAll:
      if (isFirstDatagram) {
        answer(NF_ACCEPT);
      } else {
        answer(NF_REPEAT, verdict_mark::kUnwatch);
      }
      return;
    case PayloadVerdict::kill:
      kill(queued, packet.tuple, verdicts);
      return;
  }
}

void NetfilterFlowQueue::kill(const QueuedPacket& queued, const FlowTuple& tuple,
                              Verdicts& verdicts) {
  (void)destroy(tuple);
  // Marked rejected, the connection's later packets meet a reset (TCP) or are dropped (UDP).
  verdicts.push_back(
      Verdict{queued.queueNumber, queued.packetId, NF_REPEAT, verdict_mark::kReject});
}

void NetfilterFlowQueue::sendVerdicts(Verdicts& verdicts) {
  if (verdicts.empty()) return;
  // Each verdict is a message of its own; all of them go to the kernel in one datagram.
  constexpr std::size_t kRoomPerVerdict = 64;
  std::vector<std::uint32_t> storage(verdicts.size() * kRoomPerVerdict / sizeof(std::uint32_t));
  char* const begin = reinterpret_cast<char*>(storage.data());
  char* end = begin;
  bool tookOver = false;
  for (const Verdict& verdict : verdicts) {
    tookOver = tookOver || verdict.mark == verdict_mark::kTakeOver;
    nlmsghdr* header = nfq_nlmsg_put(end, NFQNL_MSG_VERDICT, verdict.queue);
    nfq_nlmsg_verdict_put(header, static_cast<int>(verdict.packetId), verdict.verdict);
    if (verdict.mark) nfq_nlmsg_verdict_put_mark(header, *verdict.mark);
    end += NLMSG_ALIGN(header->nlmsg_len);
  }
  verdicts.clear();
  if (mnl_socket_sendto(socket_, begin, static_cast<std::size_t>(end - begin)) < 0) {
    interceptionLog().error("Verdict refused by the kernel: %{public}s", std::strerror(errno));
    return;
  }
  if (tookOver && afterTakeOver_) afterTakeOver_();
}

}  // namespace linuxhost
