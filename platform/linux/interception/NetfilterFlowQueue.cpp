/*
 * Fetches packets the kernel holds in two NFQUEUE queues, asks the handlers given to start about
 * them and sends verdicts back. start binds and configures one netlink socket before it launches
 * the thread, which then polls, reads a batch, judges its packets and collects the answers in
 * pending_, sent together when the batch ends. A decision that must outlive its packet travels as
 * a mark with NF_REPEAT, which the mangle rules turn into conntrack bits. An unparsable packet or
 * a throwing handler lets the packet pass. stop joins the thread before it uses the socket itself.
 */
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
// Fail-open lets packets through when a queue is full instead of dropping them, GSO allows large
// packets to arrive unsegmented, and UID_GID asks for the owner that judgeNewFlow hands on.
// CONNTRACK is the one flag configure can do without.
constexpr std::uint32_t kRequestedFlags =
    NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO | NFQA_CFG_F_UID_GID | NFQA_CFG_F_CONNTRACK;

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

}  // namespace

// The receive storage is made of 32-bit words so that the netlink headers in it are aligned: 64
// slots of 8192 bytes are 131072 words, allocated once and reused for each batch.
NetfilterFlowQueue::NetfilterFlowQueue(FlowQueueSettings settings)
    : settings_(settings),
      cache_(settings.verdictCacheLifetime, settings.verdictCacheCapacity),
      streams_(settings.watchedFlowCapacity),
      receiveStorage_(kBatch * kDatagramBytes / sizeof(std::uint32_t)) {}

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
                                                         PayloadHandler onPayload) {
  if (socket_ != nullptr)
    return platform::Error{kInterceptionErrorDomain, EALREADY, "queue already started"};
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket_ == nullptr) return queueError("netfilter socket", errno);
  const int fd = mnl_socket_get_fd(socket_);
  const int bufferBytes = settings_.receiveBufferBytes;
  const int on = 1;
  std::optional<platform::Error> failure;
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // The first failure is kept and the later steps are skipped, so the error returned names the
    // step that went wrong.
    failure = queueError("netfilter socket bind", errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0 &&
             ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes) != 0) {
    // SO_RCVBUFFORCE may exceed the system's limit but needs a privilege; without it the plain
    // option is tried, which the kernel caps at that limit.
    failure = queueError("queue receive buffer", errno);
  } else if (::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) != 0) {
    // Without this option, an overrun of the receive buffer would be reported to the reader as an
    // ENOBUFS error.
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
    // A null socket_ means not started, so start can be tried again after a failure. The wake-up
    // descriptor is opened last, so no failure leaves one to close.
    socket_ = nullptr;
    return failure;
  }
  // The handlers are stored before the thread exists, since it may call them with its first batch.
  onNewFlow_ = std::move(onNewFlow);
  onPayload_ = std::move(onPayload);
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

// Does nothing when not started, so the destructor may follow an earlier stop. It must not be
// called from a handler: that runs on the queue's thread, which cannot join itself.
void NetfilterFlowQueue::stop() {
  if (socket_ == nullptr) return;
  const std::uint64_t one = 1;
  if (thread_.joinable()) {
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  // What the kernel handed over but nobody answered yet would be dropped with the socket: it
  // passes instead.
  readBatch(true);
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

void NetfilterFlowQueue::run() {
  const int fd = mnl_socket_get_fd(socket_);
  for (;;) {
    std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      interceptionLog().error("Queue stopped reading: %{public}s", std::strerror(errno));
      return;
    }
    // The wake-up is looked at before the packets, so a stop is not delayed by another batch; stop
    // itself reads what is left. The eventfd is never read, so it stays signalled until it is
    // closed.
    if (watched[1].revents != 0) return;
    readBatch(false);
  }
}

// Reads until the socket has no more, judging each packet or, with passEverything, accepting it
// without asking a handler. It uses the receive storage and pending_ without a lock, which holds
// because stop calls it after the join.
void NetfilterFlowQueue::readBatch(bool passEverything) {
  const int fd = mnl_socket_get_fd(socket_);
  for (;;) {
    std::array<mmsghdr, kBatch> headers{};
    std::array<iovec, kBatch> vectors{};
    auto* storage = reinterpret_cast<char*>(receiveStorage_.data());
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = iovec{storage + i * kDatagramBytes, kDatagramBytes};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT returns what is there instead of waiting for 64 datagrams, so a lone packet is
    // judged at once.
    const int received = ::recvmmsg(fd, headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received <= 0) break;
    for (int i = 0; i < received; ++i) {
      const std::span<const std::uint8_t> datagram(
          reinterpret_cast<const std::uint8_t*>(vectors[i].iov_base), headers[i].msg_len);
      for (const QueueMessage& message : parseQueueDatagram(datagram)) {
        if (const auto* packet = std::get_if<QueuedPacket>(&message)) {
          noteSkippedIds(*packet);
          if (passEverything) {
            answer(*packet, NF_ACCEPT);
          } else {
            judge(*packet);
          }
        } else if (const auto* refusal = std::get_if<NetlinkRefusal>(&message)) {
          interceptionLog().error("Verdict refused by the kernel: %{public}s",
                                  std::strerror(refusal->error));
        } else {
          interceptionLog().error("Queue message dropped: %{public}s",
                                  queueMessageProblemName(std::get<QueueMessageProblem>(message)));
        }
      }
    }
    sendVerdicts();
    // A full batch means more may be waiting, a partial one that the socket was drained: 70
    // waiting datagrams take one round of 64 and one of 6.
    if (received < static_cast<int>(kBatch)) break;
  }
}

void NetfilterFlowQueue::noteSkippedIds(const QueuedPacket& packet) {
  // A queue seen for the first time gets 0 here, which stands for no packet yet, so its first id
  // reports no gap. After id 10, id 14 reports 14 - 10 - 1 = 3 skipped packets.
  std::uint32_t& last = lastPacketId_[packet.queueNumber];
  if (last != 0 && packet.packetId > last + 1) {
    interceptionLog().error("Queue %ld overflowed: %ld packets passed without a verdict",
                            static_cast<long>(packet.queueNumber),
                            static_cast<long>(packet.packetId - last - 1));
  }
  last = std::max(last, packet.packetId);
}

void NetfilterFlowQueue::judge(const QueuedPacket& packet) {
  if (packet.queueNumber == settings_.queues.payload) {
    judgePayload(packet);
  } else {
    judgeNewFlow(packet);
  }
}

// An empty result means the packet has already been answered, so the caller must return without
// answering it again.
std::optional<ParsedPacket> NetfilterFlowQueue::parsedOrPassed(const QueuedPacket& queued) {
  auto parsed = parsePacket(queued.packet);
  if (const PacketProblem* problem = std::get_if<PacketProblem>(&parsed)) {
    interceptionLog().info("Queued packet %ld not judged (%{public}s): passed",
                           static_cast<long>(queued.packetId), packetProblemName(*problem));
    answer(queued, NF_ACCEPT);
    return std::nullopt;
  }
  return std::get<ParsedPacket>(std::move(parsed));
}

void NetfilterFlowQueue::judgeNewFlow(const QueuedPacket& queued) {
  const std::optional<ParsedPacket> parsed = parsedOrPassed(queued);
  if (!parsed) return;
  const ParsedPacket& packet = *parsed;
  const bool isTcp = packet.tuple.protocol == IPPROTO_TCP;
  const auto now = VerdictCache::Clock::now();
  // A retransmitted SYN repeats its sequence number and so finds the verdict already given, while
  // a new connection on the same addresses and ports normally starts from another number and is
  // judged afresh. UDP has no such number and uses 0.
  const std::uint32_t attempt = isTcp ? packet.tcpSequence : 0;
  NewFlowVerdict verdict = NewFlowVerdict::pass;
  if (const std::optional<NewFlowVerdict> known = cache_.recall(packet.tuple, attempt, now)) {
    verdict = *known;
  } else {
    // The uid falls back to 0, which is also root's, so the flag beside it tells an unknown owner
    // from root.
    HeldFlow flow{packet.tuple, queued.uid.value_or(0), queued.uid.has_value()};
    verdict = callHandler(onNewFlow_, flow, NewFlowVerdict::pass);
    if (verdict == NewFlowVerdict::takeOver && !isTcp) {
      interceptionLog().info("takeOver asked for a UDP flow: passed");
      // Redirection exists for TCP alone. The verdict is replaced before it is remembered, so a
      // recalled one is never takeOver for UDP.
      verdict = NewFlowVerdict::pass;
    }
    cache_.remember(packet.tuple, attempt, verdict, now);
  }
  switch (verdict) {
    case NewFlowVerdict::pass:
      answer(queued, NF_ACCEPT);
      return;
    case NewFlowVerdict::takeOver:
      // NF_REPEAT sends the packet through the mangle chain again, where the mark becomes the
      // connection's bit before nat looks at it. NF_ACCEPT would go on past those rules and the
      // bit would stay unset.
      answer(queued, NF_REPEAT, verdict_mark::kTakeOver);
      return;
    case NewFlowVerdict::reject:
      if (isTcp) {
        answer(queued, NF_REPEAT, verdict_mark::kReject);
      } else {
        answer(queued, NF_DROP);
      }
      return;
    case NewFlowVerdict::watch:
      break;
  }
  if (isTcp) {
    if ((packet.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
      // Gives the stream table the initial sequence number, from which judgePayload later has the
      // offsets of the connection's segments worked out.
      streams_.beginTcp(packet.tuple, packet.tcpSequence);
    }
    answer(queued, NF_REPEAT, verdict_mark::kWatch);
    return;
  }
  // A UDP flow's first datagram is its first payload as well.
  judgePayload(queued);
}

void NetfilterFlowQueue::judgePayload(const QueuedPacket& queued) {
  const std::optional<ParsedPacket> parsed = parsedOrPassed(queued);
  if (!parsed) return;
  const ParsedPacket& packet = *parsed;
  const bool isTcp = packet.tuple.protocol == IPPROTO_TCP;
  // A UDP packet from the new-flow queue belongs to a connection not yet watched, so letting it
  // pass must also set the watch bit, or later datagrams would not reach the payload queue.
  const bool isFirstDatagram = !isTcp && queued.queueNumber != settings_.queues.payload;
  // Uses the packet's full length, since the copied bytes may end earlier at the copy range. A
  // length of 1500 with 52 header bytes gives 1448; a length not above the headers gives 0 instead
  // of wrapping round.
  const std::uint64_t length =
      queued.packetLength > packet.headerLength ? queued.packetLength - packet.headerLength : 0;
  if (length == 0) {
    // Acknowledgements and the closing of a connection carry no bytes to judge.
    answer(queued, isFirstDatagram ? NF_REPEAT : NF_ACCEPT,
           isFirstDatagram ? std::optional(verdict_mark::kWatch) : std::nullopt);
    return;
  }
  OutboundPayload payload;
  payload.tuple = packet.tuple;
  payload.offset = isTcp ? streams_.tcpOffset(packet.tuple, packet.tcpSequence)
                         : streams_.udpOffset(packet.tuple, length);
  payload.length = length;
  // The offset is limited to the bytes at hand, because subspan must not start beyond the end; the
  // handler then gets an empty span with the true length.
  payload.bytes = queued.packet.subspan(std::min(packet.headerLength, queued.packet.size()));
  switch (callHandler(onPayload_, payload, PayloadVerdict::passAll)) {
    case PayloadVerdict::pass:
      if (isFirstDatagram) {
        answer(queued, NF_REPEAT, verdict_mark::kWatch);
      } else {
        answer(queued, NF_ACCEPT);
      }
      return;
    case PayloadVerdict::passAll:
      streams_.forget(packet.tuple);
      if (isFirstDatagram) {
        // This flow was never marked watched, so there is no bit to clear, and its judged bit
        // already keeps later datagrams out of both queues.
        answer(queued, NF_ACCEPT);
      } else {
        answer(queued, NF_REPEAT, verdict_mark::kUnwatch);
      }
      return;
    case PayloadVerdict::kill:
      streams_.forget(packet.tuple);
      kill(queued, packet.tuple);
      return;
  }
}

// The result of destroy is ignored on purpose: the reject mark blocks the connection's later
// packets even when the socket could not be destroyed.
void NetfilterFlowQueue::kill(const QueuedPacket& queued, const FlowTuple& tuple) {
  (void)destroy(tuple);
  // Marked rejected, the connection's later packets meet a reset (TCP) or are dropped (UDP).
  answer(queued, NF_REPEAT, verdict_mark::kReject);
}

// Only notes the verdict; the kernel holds the packet until sendVerdicts runs at the end of the
// batch. Without a mark, the packet keeps the one it has.
void NetfilterFlowQueue::answer(const QueuedPacket& packet, int verdict,
                                std::optional<std::uint32_t> mark) {
  pending_.push_back(Verdict{packet.queueNumber, packet.packetId, verdict, mark});
}

void NetfilterFlowQueue::sendVerdicts() {
  if (pending_.empty()) return;
  // Each verdict is a message of its own; all of them go to the kernel in one datagram.
  constexpr std::size_t kRoomPerVerdict = 64;
  // A verdict takes 40 bytes with its mark: 20 of headers, 12 for the verdict and 8 for the mark.
  // The 64 reserved therefore suffice, but another attribute must be counted against them.
  std::vector<std::uint32_t> storage(pending_.size() * kRoomPerVerdict / sizeof(std::uint32_t));
  char* const begin = reinterpret_cast<char*>(storage.data());
  char* end = begin;
  for (const Verdict& verdict : pending_) {
    nlmsghdr* header = nfq_nlmsg_put(end, NFQNL_MSG_VERDICT, verdict.queue);
    nfq_nlmsg_verdict_put(header, static_cast<int>(verdict.packetId), verdict.verdict);
    if (verdict.mark) nfq_nlmsg_verdict_put_mark(header, *verdict.mark);
    end += NLMSG_ALIGN(header->nlmsg_len);
  }
  pending_.clear();
  // No acknowledgement is requested, so an error here concerns the sending itself. A verdict the
  // kernel refuses comes back as a message that readBatch logs.
  if (mnl_socket_sendto(socket_, begin, static_cast<std::size_t>(end - begin)) < 0) {
    interceptionLog().error("Verdict refused by the kernel: %{public}s", std::strerror(errno));
  }
}

}  // namespace linuxhost
