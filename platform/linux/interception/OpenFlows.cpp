#include "interception/OpenFlows.h"

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

// The states of sockets that hold an outgoing flow; UDP reports a connected socket as
// established.
constexpr std::uint32_t kFlowStates = (1u << TCP_SYN_SENT) | (1u << TCP_ESTABLISHED);
constexpr std::uint32_t kListening = 1u << TCP_LISTEN;

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

struct DiagnosedFlow {
  FlowTuple tuple;
  std::uint32_t uid = 0;
  std::uint32_t mark = 0;
};

FlowAddress addressOf(int family, const __be32 (&words)[4], __be16 port) {
  FlowAddress address;
  address.family = static_cast<sa_family_t>(family);
  std::memcpy(address.bytes.data(), words, family == AF_INET ? 4 : 16);
  address.port = ntohs(port);
  return address;
}

// Every socket of one family and protocol in the given states, through one dump request.
std::optional<std::vector<DiagnosedFlow>> dump(int family, std::uint8_t protocol,
                                               std::uint32_t states) {
  const platform::posix::Descriptor socket(
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket.isOpen()) return std::nullopt;
  DumpRequest message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<__u8>(family);
  message.request.sdiag_protocol = protocol;
  message.request.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  std::vector<DiagnosedFlow> found;
  alignas(nlmsghdr) std::array<char, 32768> answer;
  for (;;) {
    const ssize_t received = ::recv(socket.get(), answer.data(), answer.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return std::nullopt;
    int remaining = static_cast<int>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(header, remaining);
         header = mnl_nlmsg_next(header, &remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) return found;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // NLMSG_ERROR
      }
      const auto* socketFound = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      DiagnosedFlow flow;
      flow.tuple.protocol = protocol;
      flow.tuple.local = addressOf(family, socketFound->id.idiag_src, socketFound->id.idiag_sport);
      flow.tuple.remote = addressOf(family, socketFound->id.idiag_dst, socketFound->id.idiag_dport);
      flow.uid = socketFound->idiag_uid;
      // The mark is told to a caller with CAP_NET_ADMIN, as the extension is.
      const char* tail = reinterpret_cast<const char*>(header) + header->nlmsg_len;
      for (const auto* attribute = static_cast<const nlattr*>(
               mnl_nlmsg_get_payload_offset(header, sizeof(inet_diag_msg)));
           mnl_attr_ok(attribute,
                       static_cast<int>(tail - reinterpret_cast<const char*>(attribute)));
           attribute = mnl_attr_next(attribute)) {
        if (mnl_attr_get_type(attribute) == INET_DIAG_MARK &&
            mnl_attr_get_payload_len(attribute) >= sizeof(std::uint32_t)) {
          std::memcpy(&flow.mark, mnl_attr_get_payload(attribute), sizeof flow.mark);
        }
      }
      found.push_back(flow);
    }
  }
}

bool isLoopback(const FlowAddress& address) {
  if (address.family == AF_INET) return address.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};
  return address.bytes == kLoopback6;
}

// The addresses of this machine's interfaces, without ports.
std::vector<FlowAddress> localAddresses() {
  std::vector<FlowAddress> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    FlowAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      address.family = AF_INET;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      address.family = AF_INET6;
      std::memcpy(address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  ::freeifaddrs(list);
  return addresses;
}

FlowAddress withoutPort(FlowAddress address) {
  address.port = 0;
  return address;
}

}  // namespace

std::vector<HeldFlow> openOutboundFlows(std::uint32_t bypassMark) {
  const std::vector<FlowAddress> local = localAddresses();
  const auto isLocal = [&](const FlowAddress& address) {
    return isLoopback(address) ||
           std::find(local.begin(), local.end(), withoutPort(address)) != local.end();
  };
  std::vector<HeldFlow> flows;
  for (const int family : {AF_INET, AF_INET6}) {
    // A connection a listener accepted has the listener's port: it came in, nothing held it.
    std::set<std::uint16_t> listeningPorts;
    if (const auto listeners = dump(family, IPPROTO_TCP, kListening)) {
      for (const DiagnosedFlow& listener : *listeners) {
        listeningPorts.insert(listener.tuple.local.port);
      }
    }
    for (const std::uint8_t protocol : {std::uint8_t{IPPROTO_TCP}, std::uint8_t{IPPROTO_UDP}}) {
      const std::optional<std::vector<DiagnosedFlow>> found = dump(family, protocol, kFlowStates);
      if (!found) continue;
      for (const DiagnosedFlow& flow : *found) {
        if (flow.mark == bypassMark || isLocal(flow.tuple.remote) || flow.tuple.remote.port == 0) {
          continue;
        }
        if (protocol == IPPROTO_TCP && listeningPorts.contains(flow.tuple.local.port)) continue;
        flows.push_back(HeldFlow{flow.tuple, flow.uid, true});
      }
    }
  }
  return flows;
}

}  // namespace linuxhost
