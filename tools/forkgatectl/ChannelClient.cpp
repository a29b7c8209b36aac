/*
 * Carries one request and its answer over a fresh Unix stream socket, which closes when the call
 * returns. The request goes out behind its length; then a fixed header is read, and its length
 * says how many more bytes belong to the answer. Only then does the kind decide whether those
 * bytes are returned or become an error. Failures to connect or to read a whole answer share one
 * error, built by `unreachable`.
 */
#include "ChannelClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ExitCodes.h"
#include "forkgate_linux/ProviderMessageChannel.h"
#include "platform_core/PosixFiles.h"

namespace forkgatectl {

namespace {

namespace posix = platform::posix;

// One byte for the kind and four for the length.
constexpr std::size_t answerHeaderBytes = 5;
// Longer than any answer the extension builds; a larger length is a broken channel.
constexpr std::uint32_t maximumAnswerBytes = 64 * 1024 * 1024;

// Puts the highest byte first: a length of 300 becomes 00 00 01 2c. The size must fit in 32 bits.
std::string lengthPrefixed(const std::string& bytes) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  return frame + bytes;
}

// Reads exactly `count` bytes; false when the connection ended or stayed silent first.
bool readExactly(int socket, std::size_t count, std::string& into) {
  // The string gets its full size first and is then filled in place. After a false return its tail
  // is still zero bytes, so callers must not use it.
  into.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(socket, into.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means that the other side closed the connection. A receive timeout arrives as a negative
    // result and ends the reading in the same way.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

platform::Error unreachable(const std::string& socketPath, const std::string& why) {
  return ctlError(kExitUnreachable, "cannot reach the extension at " + socketPath + ": " + why +
                                        " (is forkgate-extension running?)");
}

}  // namespace

platform::Expected<std::string> exchangeMessage(const std::string& socketPath,
                                                const std::string& request, int answerWaitSeconds) {
  sockaddr_un address{};
  // Equal length is too long as well, because the terminating null byte must fit; the memcpy below
  // copies it too.
  if (socketPath.size() >= sizeof address.sun_path) {
    return ctlError(kExitUsage, "socket path " + socketPath + " is too long");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  posix::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.isOpen()) return unreachable(socketPath, std::strerror(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return unreachable(socketPath, std::strerror(errno));
  }
  // The limit holds for each single send or recv, not for the exchange as a whole: an answer that
  // keeps arriving in pieces may take longer in total.
  const timeval timeout{answerWaitSeconds, 0};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  // A refusal may come before the whole request is out (a request too large): the answer is
  // read whatever the send says.
  const std::string frame = lengthPrefixed(request);
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // A stream socket may take just part of the frame, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error here, where SIGPIPE would end the process.
    const ssize_t n = ::send(socket.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }

  std::string header;
  if (!readExactly(socket.get(), answerHeaderBytes, header)) {
    return unreachable(socketPath, "the connection ended without an answer");
  }
  std::uint32_t length = 0;
  for (std::size_t i = 1; i < answerHeaderBytes; ++i) {
    // Starts after the kind byte. The cast keeps a byte of 0x80 or more from being sign-extended
    // where char is signed, which would set the upper bits of the length.
    length = (length << 8) | static_cast<std::uint8_t>(header[i]);
  }
  // Must come before the body is read, since readExactly allocates the full length at once.
  if (length > maximumAnswerBytes) {
    return unreachable(socketPath, "the answer's length is out of bounds");
  }
  // The body is read whatever the kind, because a refusal carries its reason there. A length of 0
  // succeeds without touching the socket.
  std::string answer;
  if (!readExactly(socket.get(), length, answer)) {
    return unreachable(socketPath, "the connection ended inside an answer");
  }
  // A kind byte that matches none of the cases leaves the switch and is reported below as a broken
  // channel.
  switch (static_cast<linuxhost::AnswerKind>(static_cast<std::uint8_t>(header[0]))) {
    case linuxhost::AnswerKind::data:
      return answer;
    case linuxhost::AnswerKind::noData:
      return ctlError(kExitExtensionError, "the extension had no answer to this request");
    case linuxhost::AnswerKind::refused:
      return ctlError(kExitRefused, "the extension refused the request: " + answer);
  }
  return unreachable(socketPath, "the answer is of an unknown kind");
}

}  // namespace forkgatectl
