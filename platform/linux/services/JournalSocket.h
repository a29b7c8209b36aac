#pragma once

#include <string>
#include <string_view>

#include "platform_core/PosixFiles.h"

namespace linuxhost {

// What became of an entry handed to the journal's socket.
enum class JournalDelivery {
  sent,
  // The journal is not reading now (its queue is full): nothing was sent; the socket's
  // descriptor turns writable when it reads again.
  notNow,
  // Nobody to send to: no socket at the path, nobody bound to it, or a send the kernel refused.
  noJournal,
};

// A datagram socket to journald's native socket that never blocks the caller. It stays connected
// to the journal, so that waiting for it to be writable waits for the journal to read; a journal
// that went away and came back is connected to again. An entry larger than a datagram may be
// goes as a sealed memfd, which journald reads in its place. Not thread-safe.
class JournalSocket {
 public:
  explicit JournalSocket(std::string path);

  [[nodiscard]] JournalDelivery send(std::string_view entry);
  // What to wait on for writability: the same descriptor for the socket's whole life (-1 when no
  // socket could be made), so that a waiter on another thread never meets a closed one.
  int descriptor() const { return socket_.get(); }

 private:
  [[nodiscard]] bool connectToJournal();
  // 0, or the errno of the send.
  [[nodiscard]] int sendEntry(std::string_view entry) const;
  [[nodiscard]] int sendAsMemfd(std::string_view entry) const;

  std::string path_;
  platform::posix::Descriptor socket_;
  bool connected_ = false;
};

}  // namespace linuxhost
