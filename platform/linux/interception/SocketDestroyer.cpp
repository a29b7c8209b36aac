/*
 * Asks the kernel to destroy one socket by exchanging a single netlink request and acknowledgement
 * over a sock_diag socket. The constructor opens that socket and keeps the errno if this fails, so
 * a failure surfaces later as the result of destroy(). The mutex covers the send together with its
 * answer, which pairs each caller with its own reply on the shared descriptor.
 */
#include "interception/SocketDestroyer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linuxhost {

namespace {

struct DestroyRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// An IPv4 address fills just the first of the four words; the others keep the zeros that the
// caller's value-initialised message gave them.
void copyAddress(const FlowAddress& address, __be32 (&into)[4]) {
  std::memcpy(into, address.bytes.data(), address.family == AF_INET ? 4 : 16);
}

}  // namespace

SocketDestroyer::SocketDestroyer() {
  platform::MutexLock lock(mutex_);
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) openError_ = errno;
}

SocketDestroyer::~SocketDestroyer() {
  platform::MutexLock lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

int SocketDestroyer::destroy(const FlowTuple& tuple) {
  DestroyRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DESTROY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  message.request.sdiag_family = static_cast<__u8>(tuple.local.family);
  message.request.sdiag_protocol = tuple.protocol;
  // One bit per TCP state, all set, so the state of the socket does not narrow the request.
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(tuple.local.port);
  message.request.id.idiag_dport = htons(tuple.remote.port);
  copyAddress(tuple.local, message.request.id.idiag_src);
  copyAddress(tuple.remote, message.request.id.idiag_dst);
  // Without a cookie the kernel matches by addresses and ports alone; a real cookie would have to
  // come from an earlier sock_diag query.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  platform::MutexLock lock(mutex_);
  if (fd_ < 0) return openError_;
  // The port id stays 0, which is the kernel's own netlink address.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  // The answer is one acknowledgement: an error message whose code is 0 or minus the errno.
  alignas(nlmsghdr) char answer[512];
  for (;;) {
    const ssize_t received = ::recv(fd_, answer, sizeof answer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return errno;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    // The length is checked before the header is believed: 16 bytes of header and 20 of nlmsgerr
    // make 36 the shortest acceptable answer.
    if (static_cast<std::size_t>(received) < NLMSG_HDRLEN + sizeof(nlmsgerr) ||
        header->nlmsg_type != NLMSG_ERROR) {
      return EPROTO;
    }
    nlmsgerr error;
    std::memcpy(&error, NLMSG_DATA(header), sizeof error);
    return -error.error;
  }
}

}  // namespace linuxhost
