#include "services/JournalSocket.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

namespace {

// What sd-journal asks for (the kernel gives at most twice net.core.wmem_max): a burst of entries
// waits in the socket rather than being refused, and most entries fit in one datagram.
constexpr int kSendBufferBytes = 8 * 1024 * 1024;

}  // namespace

JournalSocket::JournalSocket(std::string path)
    : path_(std::move(path)),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (socket_.isOpen()) {
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
  }
}

JournalDelivery JournalSocket::send(std::string_view entry) {
  const bool wasConnected = connected_;
  if (!connected_ && !connectToJournal()) return JournalDelivery::noJournal;
  int error = sendEntry(entry);
  // The journal this socket was connected to is gone (ECONNREFUSED): one that took its place
  // listens on a socket of its own at the path.
  if (error != 0 && error != EAGAIN && wasConnected) {
    connected_ = false;
    if (!connectToJournal()) return JournalDelivery::noJournal;
    error = sendEntry(entry);
  }
  if (error == 0) return JournalDelivery::sent;
  if (error == EAGAIN) return JournalDelivery::notNow;
  connected_ = false;
  return JournalDelivery::noJournal;
}

bool JournalSocket::connectToJournal() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!socket_.isOpen() || path_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A datagram socket connects at once, to whatever is bound at the path, or fails.
  connected_ =
      ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  return connected_;
}

int JournalSocket::sendEntry(std::string_view entry) const {
  ssize_t sent;
  do {
    sent = ::send(socket_.get(), entry.data(), entry.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return 0;
  // Larger than a datagram may be, or more than the kernel finds memory for at once.
  if (errno == EMSGSIZE || errno == ENOBUFS) return sendAsMemfd(entry);
  return errno == EWOULDBLOCK ? EAGAIN : errno;
}

// journald takes an empty datagram that carries a memfd as the entry the memfd holds, once the
// memfd is sealed so that its content can no longer change under the reader.
int JournalSocket::sendAsMemfd(std::string_view entry) const {
  const platform::posix::Descriptor memory(
      ::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const int fd = memory.get();
  if (!memory.isOpen() || !platform::posix::writeAll(fd, entry) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return errno;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fd);
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  ssize_t sent;
  do {
    sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return 0;
  return errno == EWOULDBLOCK ? EAGAIN : errno;
}

}  // namespace linuxhost
