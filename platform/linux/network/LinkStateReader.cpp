#include "network/LinkStateReader.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace linuxhost {

namespace {

// sysfs shows the links of the namespace it was mounted in; a link of the same name there is
// this one only when its index matches.
bool isWireless(const LinkFacts& link) {
  const std::string directory = "/sys/class/net/" + link.name;
  std::ifstream indexFile(directory + "/ifindex");
  int index = 0;
  if (!(indexFile >> index) || index != link.index) return false;
  if (std::ifstream(directory + "/phy80211/index").good()) return true;
  std::ifstream uevent(directory + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wlan") return true;
  }
  return false;
}

int parseLinkInfo(const nlattr* attribute, void* data) {
  auto* link = static_cast<LinkFacts*>(data);
  if (mnl_attr_get_type(attribute) == IFLA_INFO_KIND &&
      mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
    link->kind = mnl_attr_get_str(attribute);
  }
  return MNL_CB_OK;
}

int parseLinkAttribute(const nlattr* attribute, void* data) {
  auto* link = static_cast<LinkFacts*>(data);
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
        link->name = mnl_attr_get_str(attribute);
      }
      break;
    case IFLA_MASTER:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
        link->master = static_cast<int>(mnl_attr_get_u32(attribute));
      }
      break;
    case IFLA_LINKINFO:
      if (mnl_attr_validate(attribute, MNL_TYPE_NESTED) >= 0) {
        mnl_attr_parse_nested(attribute, parseLinkInfo, link);
      }
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int parseLink(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  LinkFacts link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  link.hardwareType = info->ifi_type;
  mnl_attr_parse(message, sizeof *info, parseLinkAttribute, &link);
  link.wireless = isWireless(link);
  static_cast<std::vector<LinkFacts>*>(data)->push_back(std::move(link));
  return MNL_CB_OK;
}

struct RouteAttributes {
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
  int interfaceIndex = 0;
  std::vector<int> nextHopInterfaces;
};

int parseRouteAttribute(const nlattr* attribute, void* data) {
  auto* route = static_cast<RouteAttributes*>(data);
  switch (mnl_attr_get_type(attribute)) {
    case RTA_TABLE:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0)
        route->table = mnl_attr_get_u32(attribute);
      break;
    case RTA_PRIORITY:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
        route->priority = mnl_attr_get_u32(attribute);
      }
      break;
    case RTA_OIF:
      if (mnl_attr_validate(attribute, MNL_TYPE_U32) >= 0) {
        route->interfaceIndex = static_cast<int>(mnl_attr_get_u32(attribute));
      }
      break;
    case RTA_MULTIPATH: {
      const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(attribute));
      int remaining = static_cast<int>(mnl_attr_get_payload_len(attribute));
      while (RTNH_OK(hop, remaining)) {
        route->nextHopInterfaces.push_back(hop->rtnh_ifindex);
        remaining -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
      break;
    }
    default:
      break;
  }
  return MNL_CB_OK;
}

int parseRoute(const nlmsghdr* message, void* data) {
  if (message->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* header = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (header->rtm_dst_len != 0 || header->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  RouteAttributes attributes;
  attributes.table = header->rtm_table;
  mnl_attr_parse(message, sizeof *header, parseRouteAttribute, &attributes);
  if (attributes.table != RT_TABLE_MAIN) return MNL_CB_OK;
  auto* routes = static_cast<std::vector<DefaultRoute>*>(data);
  if (attributes.interfaceIndex != 0)
    attributes.nextHopInterfaces.push_back(attributes.interfaceIndex);
  for (const int interface : attributes.nextHopInterfaces) {
    routes->push_back(DefaultRoute{interface, attributes.priority, header->rtm_family});
  }
  return MNL_CB_OK;
}

}  // namespace

platform::Expected<std::unique_ptr<LinkStateReader>> LinkStateReader::open() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return platform::posixError(errno);
  const timeval timeout{1, 0};
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0 ||
      ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
          0) {
    const int error = errno;
    mnl_socket_close(socket);
    return platform::posixError(error);
  }
  return std::unique_ptr<LinkStateReader>(new LinkStateReader(socket));
}

LinkStateReader::LinkStateReader(mnl_socket* socket) : socket_(socket) {}

LinkStateReader::~LinkStateReader() { mnl_socket_close(socket_); }

platform::Expected<void> LinkStateReader::dump(std::uint16_t type, unsigned char family,
                                               int (*parse)(const nlmsghdr*, void*), void* into) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = ++sequence_;
  // Both requests begin with the family; the rest of the header stays zero.
  auto* header = static_cast<rtgenmsg*>(
      mnl_nlmsg_put_extra_header(request, type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg)));
  header->rtgen_family = family;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) {
    return platform::posixError(errno);
  }
  const unsigned portId = mnl_socket_get_portid(socket_);
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) return platform::posixError(errno);
    const int result =
        mnl_cb_run(buffer.data(), static_cast<size_t>(received), sequence_, portId, parse, into);
    if (result == MNL_CB_STOP) return {};
    if (result < 0) return platform::posixError(errno);
  }
}

platform::Expected<platform::NWPath> LinkStateReader::readPath() {
  std::vector<LinkFacts> links;
  std::vector<DefaultRoute> routes;
  if (platform::Expected<void> read = dump(RTM_GETLINK, AF_UNSPEC, parseLink, &links); !read) {
    return read.error();
  }
  if (platform::Expected<void> read = dump(RTM_GETROUTE, AF_UNSPEC, parseRoute, &routes); !read) {
    return read.error();
  }
  return pathFrom(links, routes);
}

}  // namespace linuxhost
