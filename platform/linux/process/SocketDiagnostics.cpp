/*
 * Asks the kernel over a netlink socket which socket carries a given flow, and returns its inode,
 * cookie and user id. The constructor opens the one socket that all lookups share; find builds an
 * exact request, sends it and waits for the answer bearing its sequence number. The mutex is held
 * from numbering the request to reading the answer, so concurrent lookups can't take each other's
 * replies. An unsupported flow, a failed send, a timeout or an error reply gives no result.
 */
#include "process/SocketDiagnostics.h"

#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace linuxhost {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Ports are converted to network order, but address bytes are copied as stored. IPv4 fills only
// the first word; the others stay zero from the request's initialisation.
void putAddress(const FlowAddress& address, __be16& port, __be32 (&words)[4]) {
  port = htons(address.port);
  std::memcpy(words, address.bytes.data(), address.family == AF_INET6 ? 16 : 4);
}

}  // namespace

SocketDiagnostics::SocketDiagnostics()
    : socket_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  // The kernel answers every request at once; the bound only keeps a lost answer from hanging
  // the flow's verdict.
  const timeval bound{1, 0};
  if (socket_.isOpen()) {
    (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
}

std::optional<DiagnosedSocket> SocketDiagnostics::find(const FlowTuple& flow) {
  if (!socket_.isOpen() || (flow.protocol != IPPROTO_TCP && flow.protocol != IPPROTO_UDP) ||
      flow.local.family != flow.remote.family ||
      (flow.local.family != AF_INET && flow.local.family != AF_INET6)) {
    return std::nullopt;
  }
  DiagRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = flow.local.family;
  message.request.sdiag_protocol = flow.protocol;
  // All state bits are set, so a socket isn't ruled out by its state.
  message.request.idiag_states = ~0u;
  // Both words set to this value tell the kernel to match by addresses and ports without checking
  // a cookie.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // TCP looks the socket up from its own side; UDP, for historical reasons, from the peer's.
  const bool fromPeer = flow.protocol == IPPROTO_UDP;
  // For local port 5000 and remote port 53, TCP asks with source 5000 and destination 53, UDP with
  // source 53 and destination 5000.
  const FlowAddress& source = fromPeer ? flow.remote : flow.local;
  const FlowAddress& destination = fromPeer ? flow.local : flow.remote;
  putAddress(source, message.request.id.idiag_sport, message.request.id.idiag_src);
  putAddress(destination, message.request.id.idiag_dport, message.request.id.idiag_dst);

  const platform::MutexLock lock(mutex_);
  message.header.nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket_.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  // The buffer is read in place as netlink headers, so it needs their alignment.
  alignas(nlmsghdr) std::array<char, 8192> answer;
  // Answers to earlier requests that timed out or were cut are skipped by their sequence.
  for (;;) {
    const ssize_t received = ::recv(socket_.get(), answer.data(), answer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    // A timeout also lands here, as a negative result whose errno isn't EINTR.
    if (received <= 0) return std::nullopt;
    int remaining = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(header, remaining);
         header = mnl_nlmsg_next(header, &remaining)) {
      if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
      // The length is checked before the payload is touched, as a shorter message wouldn't hold a
      // whole inet_diag_msg.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // NLMSG_ERROR: no such socket
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      DiagnosedSocket socket;
      socket.inode = found->idiag_inode;
      socket.uid = found->idiag_uid;
      // The low half comes first: words 5 and 1 give 4294967301. Widening precedes the shift
      // because shifting a 32-bit value by 32 is undefined.
      socket.cookie = static_cast<std::uint64_t>(found->id.idiag_cookie[0]) |
                      static_cast<std::uint64_t>(found->id.idiag_cookie[1]) << 32;
      return socket;
    }
  }
}

}  // namespace linuxhost
