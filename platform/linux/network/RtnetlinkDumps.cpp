#include "forkgate_linux/RtnetlinkDumps.h"

#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <string>

namespace linuxhost {

namespace {

// libmnl checks each message's length against the datagram, not against the family header that
// the message type implies.
template <class Header>
bool holdsHeader(const nlmsghdr* message) {
  return mnl_nlmsg_get_payload_len(message) >= sizeof(Header);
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
  if (message->nlmsg_type != RTM_NEWLINK || !holdsHeader<ifinfomsg>(message)) return MNL_CB_OK;
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  LinkFacts link;
  link.index = info->ifi_index;
  link.flags = info->ifi_flags;
  link.hardwareType = info->ifi_type;
  mnl_attr_parse(message, sizeof *info, parseLinkAttribute, &link);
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
      // RTNH_OK reads the hop's length before it checks that a hop fits in what is left.
      while (remaining >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(hop, remaining)) {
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
  if (message->nlmsg_type != RTM_NEWROUTE || !holdsHeader<rtmsg>(message)) return MNL_CB_OK;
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

// libmnl compares a message's length with the bytes left as signed integers, so a length of
// 2 GiB or more passes its check and its walk leaves the datagram; and it reads a message's
// attributes up to its length rounded up to 4 bytes, padding the kernel always sends. It is
// handed the messages up to the first whose padded length does not fit, which is where its own
// walk would stop for any datagram the kernel sends.
std::string_view wellFramedMessages(std::string_view datagram) {
  std::size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    // NLMSG_ALIGN's mask is 32 bits wide: it would round a length near 4 GiB down to 0.
    const std::size_t padded =
        (std::size_t{header.nlmsg_len} + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
    if (header.nlmsg_len < sizeof(nlmsghdr) || padded > datagram.size() - offset) break;
    offset += padded;
  }
  return datagram.substr(0, offset);
}

DumpPart partOf(int result) {
  if (result == MNL_CB_STOP) return DumpPart::last;
  return result < 0 ? DumpPart::invalid : DumpPart::more;
}

}  // namespace

DumpPart parseLinkDumpPart(std::string_view datagram, std::uint32_t sequence, std::uint32_t portId,
                           std::vector<LinkFacts>& links) {
  const std::string_view messages = wellFramedMessages(datagram);
  return partOf(mnl_cb_run(messages.data(), messages.size(), sequence, portId, parseLink, &links));
}

DumpPart parseRouteDumpPart(std::string_view datagram, std::uint32_t sequence, std::uint32_t portId,
                            std::vector<DefaultRoute>& routes) {
  const std::string_view messages = wellFramedMessages(datagram);
  return partOf(
      mnl_cb_run(messages.data(), messages.size(), sequence, portId, parseRoute, &routes));
}

}  // namespace linuxhost
