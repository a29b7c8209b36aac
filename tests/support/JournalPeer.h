#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "support/Synchronization.h"

// The journal's side of its native protocol, for tests that play journald with a socket of
// their own.
namespace forkgate_test {

// A datagram socket bound at `path`, as journald binds its own; receives are bounded. -1 when it
// cannot be bound.
inline int bindJournalSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval timeout{std::chrono::seconds(kGenerousWait).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

struct ReceivedJournalEntry {
  std::string bytes;
  bool inMemfd = false;
  bool sealed = false;  // a memfd whose size and bytes can no longer change
};

// One entry as journald takes it: the datagram's bytes, or those of the memfd it carries.
inline ReceivedJournalEntry receiveJournalEntry(int fd) {
  const ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (size < 0) return {};
  ReceivedJournalEntry received;
  received.bytes.resize(static_cast<std::size_t>(size));
  iovec data{received.bytes.data(), received.bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(fd, &message, MSG_CMSG_CLOEXEC) < 0) return {};
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  if (rights == nullptr || rights->cmsg_type != SCM_RIGHTS) return received;
  int memfd = -1;
  std::memcpy(&memfd, CMSG_DATA(rights), sizeof memfd);
  struct stat status {};
  ::fstat(memfd, &status);
  received.inMemfd = true;
  received.bytes.assign(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t got = 0;
  while (got < received.bytes.size()) {
    const ssize_t n = ::pread(memfd, received.bytes.data() + got, received.bytes.size() - got,
                              static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  received.bytes.resize(got);
  const int seals = ::fcntl(memfd, F_GET_SEALS);
  received.sealed = seals >= 0 && (seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE)) ==
                                      (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  ::close(memfd);
  return received;
}

// Decodes journald's native protocol: "NAME=value\n", or "NAME\n", a little-endian 64-bit length,
// the value and "\n" for values that hold a newline. Undecodable input yields no fields.
inline std::multimap<std::string, std::string> decodeJournalEntry(const std::string& datagram) {
  std::multimap<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t newline = datagram.find('\n', at);
    if (newline == std::string::npos) return {};
    const std::string line = datagram.substr(at, newline - at);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      fields.emplace(line.substr(0, equals), line.substr(equals + 1));
      at = newline + 1;
      continue;
    }
    std::uint64_t length = 0;
    if (newline + 1 + sizeof length > datagram.size()) return {};
    std::memcpy(&length, datagram.data() + newline + 1, sizeof length);
    const std::size_t value = newline + 1 + sizeof length;
    if (value + length + 1 > datagram.size() || datagram[value + length] != '\n') return {};
    fields.emplace(line, datagram.substr(value, length));
    at = value + length + 1;
  }
  return fields;
}

}  // namespace forkgate_test
