/*
 * Builds a network path from two rtnetlink dumps, first the links and then the routes, and adds
 * from sysfs whether each link is wireless. dump() sends a request and feeds the datagrams of the
 * answer to a parser, which fills the caller's vector and says when the last part has come.
 * Sequence number and socket are shared by successive dumps, so they must not overlap. A failure
 * in either dump gives an error instead of a partial path.
 */
#include "network/LinkStateReader.h"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "forkgate_linux/RtnetlinkDumps.h"

namespace linuxhost {

namespace {

// sysfs shows the links of the namespace it was mounted in; a link of the same name there is
// this one only when its index matches.
bool isWireless(const LinkFacts& link) {
  const std::string directory = "/sys/class/net/" + link.name;
  std::ifstream indexFile(directory + "/ifindex");
  int index = 0;
  // A missing or unreadable index counts as not wireless, as does a link of the same name with
  // another index.
  if (!(indexFile >> index) || index != link.index) return false;
  if (std::ifstream(directory + "/phy80211/index").good()) return true;
  // The uevent file is the second sign, for a link without a readable phy80211 entry.
  std::ifstream uevent(directory + "/uevent");
  for (std::string line; std::getline(uevent, line);) {
    if (line == "DEVTYPE=wlan") return true;
  }
  return false;
}

}  // namespace

platform::Expected<std::unique_ptr<LinkStateReader>> LinkStateReader::open() {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return platform::posixError(errno);
  // The limit applies to each receive, not to a whole dump; when it passes, the receive fails with
  // EAGAIN and dump() returns that error.
  const timeval timeout{1, 0};
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0 ||
      ::setsockopt(mnl_socket_get_fd(socket), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) !=
          0) {
    // Saved first, because closing the socket may overwrite errno.
    const int error = errno;
    mnl_socket_close(socket);
    return platform::posixError(error);
  }
  return std::unique_ptr<LinkStateReader>(new LinkStateReader(socket));
}

LinkStateReader::LinkStateReader(mnl_socket* socket) : socket_(socket) {}

LinkStateReader::~LinkStateReader() { mnl_socket_close(socket_); }

platform::Expected<void> LinkStateReader::dump(std::uint16_t type, unsigned char family,
                                               const DumpParser& parse) {
  // The request is built in the same buffer that later takes the answers, so `request` must not be
  // used after the first receive.
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE * 4);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A fresh number for each dump, handed to the parser with the port id, lets it tell this answer
  // from parts left over by a dump that was given up.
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
    const DumpPart part = parse(std::string_view(buffer.data(), static_cast<std::size_t>(received)),
                                sequence_, portId);
    if (part == DumpPart::last) return {};
    // The reason is taken from errno, so a parser has to set it before it returns `invalid`, and
    // nothing may run in between that changes it.
    if (part == DumpPart::invalid) return platform::posixError(errno);
  }
}

platform::Expected<platform::NWPath> LinkStateReader::readPath() {
  std::vector<LinkFacts> links;
  std::vector<DefaultRoute> routes;
  // The lambda holds `links` by reference; that is enough because dump() calls it only before
  // returning.
  const auto linkParts = [&links](std::string_view datagram, std::uint32_t sequence,
                                  std::uint32_t portId) {
    return parseLinkDumpPart(datagram, sequence, portId, links);
  };
  if (platform::Expected<void> read = dump(RTM_GETLINK, AF_UNSPEC, linkParts); !read) {
    return read.error();
  }
  const auto routeParts = [&routes](std::string_view datagram, std::uint32_t sequence,
                                    std::uint32_t portId) {
    return parseRouteDumpPart(datagram, sequence, portId, routes);
  };
  if (platform::Expected<void> read = dump(RTM_GETROUTE, AF_UNSPEC, routeParts); !read) {
    return read.error();
  }
  for (LinkFacts& link : links) link.wireless = isWireless(link);
  return pathFrom(links, routes);
}

}  // namespace linuxhost
