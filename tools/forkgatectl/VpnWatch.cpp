// `vpn watch IFACE`: the VPN state follows a link as rtnetlink reports it, written to the rules
// file (and signalled) as soon as the link goes down or comes up.
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ActivityTime.h"
#include "Command.h"
#include "ExitCodes.h"
#include "RulesDocument.h"

namespace forkgatectl {

namespace {

// A change that could not be written is tried again this often until it is.
constexpr int retryIntervalMilliseconds = 1000;

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using NetlinkSocket = std::unique_ptr<mnl_socket, SocketCloser>;

// The question asked at the start, told apart from those asked again after lost events: a link
// missing at the start is a mistyped name, one missing later has gone away.
constexpr std::uint32_t startQuestion = 1;
constexpr std::uint32_t laterQuestion = 2;

// What the messages of one read say about the link: nothing, or up or down.
struct LinkReading {
  const std::string* name;
  std::optional<bool> up;
  bool missing = false;         // the kernel answered that there is no such link
  bool missingAtStart = false;  // that answer was to the question of the start
};

int attributeOfLink(const nlattr* attribute, void* data) {
  if (mnl_attr_get_type(attribute) == IFLA_IFNAME &&
      mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
    *static_cast<const char**>(data) = mnl_attr_get_str(attribute);
  }
  return MNL_CB_OK;
}

int onLinkMessage(const nlmsghdr* message, void* data) {
  auto* reading = static_cast<LinkReading*>(data);
  if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK) return MNL_CB_OK;
  const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  const char* name = nullptr;
  mnl_attr_parse(message, sizeof *link, attributeOfLink, &name);
  if (name == nullptr || *reading->name != name) return MNL_CB_OK;
  // Up means carrying traffic: administratively up with its lower layer running.
  reading->up = message->nlmsg_type == RTM_NEWLINK && (link->ifi_flags & IFF_UP) != 0 &&
                (link->ifi_flags & IFF_RUNNING) != 0;
  return MNL_CB_OK;
}

int onError(const nlmsghdr* message, void* data) {
  const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
  if (error->error == -ENODEV) {
    auto* reading = static_cast<LinkReading*>(data);
    reading->missing = true;
    reading->missingAtStart = message->nlmsg_seq == startQuestion;
  }
  return error->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
}

// Runs the callbacks on every message of one read.
void readLinkMessages(const char* buffer, ssize_t length, LinkReading& reading) {
  mnl_cb_t controls[NLMSG_MIN_TYPE] = {};
  controls[NLMSG_ERROR] = onError;
  (void)mnl_cb_run2(buffer, static_cast<std::size_t>(length), 0, 0, onLinkMessage, &reading,
                    controls, NLMSG_MIN_TYPE);
}

// Asks for the link by name; the answer comes with the events on the same socket.
platform::Expected<void> requestLink(mnl_socket* socket, const std::string& name,
                                     std::uint32_t question) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETLINK;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = question;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(request, IFLA_IFNAME, name.c_str());
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) {
    return ctlError(kExitFailure, "cannot ask rtnetlink for " + name + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace

platform::Expected<void> runVpnWatch(CommandContext& context) {
  if (context.argumentCount(2) != 1) return usageError("forkgatectl vpn watch IFACE");
  const std::string interface = context.invocation.words[2];
  if (interface.empty() || interface.size() >= IFNAMSIZ ||
      interface.find('/') != std::string::npos) {
    return ctlError(kExitUsage, "\"" + interface + "\" is not an interface name");
  }
  const linuxhost::Registration registration = registrationOf(context.invocation);
  if (platform::Expected<void> allowed = checkMayChangeRules(registration.hostUser); !allowed) {
    return allowed;
  }
  NetlinkSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), RTMGRP_LINK, MNL_SOCKET_AUTOPID) < 0) {
    return ctlError(kExitFailure, std::string("cannot open rtnetlink: ") + std::strerror(errno));
  }
  // Subscribed before the question, so that no change between the two is missed.
  if (platform::Expected<void> asked = requestLink(socket.get(), interface, startQuestion);
      !asked) {
    return asked;
  }

  std::optional<bool> written;  // the state the file holds since this watch wrote it
  std::optional<bool> current;
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    if (current && current != written) {
      const bool up = *current;
      platform::Expected<bool> changed =
          changeRules(context.invocation.settings, registration, [up](RulesDocument& d) {
            d.setVpnConnected(up);
            return platform::Expected<void>();
          });
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const std::string stamp =
          localTimeText(platform::Date::fromUnixTime(std::chrono::duration<double>(now).count()));
      // A file changed but not signalled still holds the state: only a failed write is retried.
      const bool notSignalled = !changed && changed.error().code == kExitNotSignalled;
      if (changed || notSignalled) {
        written = up;
        context.out << stamp << " " << interface << (up ? " up" : " down") << ": vpnConnected "
                    << (up ? "true" : "false") << (changed && !*changed ? " (unchanged)" : "")
                    << "\n";
        context.out.flush();
      }
      if (!changed) {
        context.err << "forkgatectl: " << stamp << " " << interface << (up ? " up" : " down")
                    << ": " << changed.error().localizedDescription << "\n";
        context.err.flush();
      }
    }
    if (current != written) {
      pollfd wait{mnl_socket_get_fd(socket.get()), POLLIN, 0};
      if (::poll(&wait, 1, retryIntervalMilliseconds) <= 0) continue;
    }
    const ssize_t length = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (length < 0 && errno == EINTR) continue;
    if (length < 0 && errno == ENOBUFS) {
      // Events were lost: the link's state is asked for again.
      if (platform::Expected<void> asked = requestLink(socket.get(), interface, laterQuestion);
          !asked) {
        return asked;
      }
      continue;
    }
    if (length <= 0) {
      return ctlError(kExitFailure, std::string("rtnetlink failed: ") + std::strerror(errno));
    }
    LinkReading reading{&interface, std::nullopt};
    readLinkMessages(buffer.data(), length, reading);
    // A mistyped name would write "down" for good: under the "block" fallback every VPN-routed
    // flow would be killed. Nothing has been written yet.
    if (reading.missingAtStart) {
      return ctlError(kExitUsage, "no interface \"" + interface +
                                      "\" here (ip link lists them); the rules file is left as "
                                      "it was");
    }
    if (reading.up) current = reading.up;
    if (reading.missing) current = false;
  }
}

}  // namespace forkgatectl
