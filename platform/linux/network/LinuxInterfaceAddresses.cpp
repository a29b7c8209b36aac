/*
 * Lists the host's interface addresses and turns an address into text, translating between the
 * system's sockaddr forms and the platform's own. The list from the last successful dump is kept
 * and handed out again until a netlink event socket, opened on the first call, reports a change.
 * The cached list, the socket and the dump count share one mutex, which is held through the dump
 * itself.
 */
#include "forkgate_linux/LinuxInterfaceAddresses.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "network/RouteEvents.h"

namespace linuxhost {

namespace {

// Lets a unique_ptr own the whole linked list: freeifaddrs on the head releases every entry, so
// single entries must not be freed.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// An entry without an address gives nullopt. IPv4 fills the first 4 bytes and IPv6 16, in network
// byte order, the layout getnameinfo() below reads back. Another family, such as the link-layer
// entries Linux lists, gives an address whose family and bytes are left as constructed.
std::optional<platform::SocketAddress> convert(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  platform::SocketAddress converted;
  if (address->sa_family == AF_INET) {
    converted.family = platform::AddressFamily::inet;
    const auto* inet = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(converted.bytes.data(), &inet->sin_addr, sizeof inet->sin_addr);
  } else if (address->sa_family == AF_INET6) {
    converted.family = platform::AddressFamily::inet6;
    const auto* inet6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(converted.bytes.data(), &inet6->sin6_addr, sizeof inet6->sin6_addr);
  }
  return converted;
}

platform::Expected<std::vector<platform::InterfaceAddress>> readInterfaceList() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return platform::posixError(errno);
  const std::unique_ptr<ifaddrs, IfaddrsFree> list(head);
  std::vector<platform::InterfaceAddress> entries;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    platform::InterfaceAddress converted;
    if (entry->ifa_name != nullptr) converted.name = entry->ifa_name;
    converted.address = convert(entry->ifa_addr);
    entries.push_back(std::move(converted));
  }
  return entries;
}

}  // namespace

LinuxInterfaceAddresses::~LinuxInterfaceAddresses() {
  const platform::MutexLock lock(mutex_);
  if (changes_ >= 0) ::close(changes_);
}

platform::Expected<std::vector<platform::InterfaceAddress>> LinuxInterfaceAddresses::getifaddrs() {
  const platform::MutexLock lock(mutex_);
  if (!subscribed_) {
    // Set before the attempt, so a failed open is not tried again.
    subscribed_ = true;
    // Opened before the first dump, so that a change during it is reported after it.
    if (platform::Expected<int> events = RouteEvents::open()) changes_ = *events;
  }
  // Whatever changed, the next list is read afresh; without the subscription, every one is.
  const bool changed = changes_ < 0 || RouteEvents::drain(changes_);
  if (last_ && !changed) return *last_;
  ++dumps_;
  // The drain comes before this dump: an event that arrives while the list is being read stays
  // queued on the socket and makes the next call read again.
  platform::Expected<std::vector<platform::InterfaceAddress>> entries = readInterfaceList();
  if (!entries) {
    // The drain has already consumed the event, so an old list kept here would pass for current on
    // the next call.
    last_.reset();
    return entries;
  }
  last_ = *entries;
  return entries;
}

std::size_t LinuxInterfaceAddresses::dumps() const {
  const platform::MutexLock lock(mutex_);
  return dumps_;
}

int LinuxInterfaceAddresses::getnameinfo(const platform::SocketAddress& address, char* host,
                                         std::size_t hostLength, int flags) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.family == platform::AddressFamily::inet) {
    auto* inet = reinterpret_cast<sockaddr_in*>(&storage);
    inet->sin_family = AF_INET;
    std::memcpy(&inet->sin_addr, address.bytes.data(), sizeof inet->sin_addr);
    length = sizeof(sockaddr_in);
  } else if (address.family == platform::AddressFamily::inet6) {
    auto* inet6 = reinterpret_cast<sockaddr_in6*>(&storage);
    inet6->sin6_family = AF_INET6;
    std::memcpy(&inet6->sin6_addr, address.bytes.data(), sizeof inet6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    // An address convert() made from another family ends here, before any system call.
    return EAI_FAMILY;
  }
  // Only the numeric-host flag is translated; other bits in flags are dropped. The result is 0 or
  // one of the system's EAI_ codes.
  const int systemFlags = (flags & platform::kNameInfoNumericHost) != 0 ? NI_NUMERICHOST : 0;
  return ::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host,
                       static_cast<socklen_t>(hostLength), nullptr, 0, systemFlags);
}

}  // namespace linuxhost
