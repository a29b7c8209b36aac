#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "forkgate_linux/EventLoop.h"
#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/RealtimeWallClock.h"

namespace linuxhost {

inline constexpr const char* kDefaultProviderChannelPath = "/run/forkgate/provider.sock";

// Frame kinds of an answer.
enum class AnswerKind : std::uint8_t { data = 0, noData = 1, refused = 2 };

// Who is at the other end of a connected socket, as the kernel tells it.
struct PeerCredentials {
  long pid = 0;
  std::uint32_t uid = 0;
};

// SO_PEERCRED of the socket; nothing when the kernel does not say.
std::optional<PeerCredentials> socketPeerCredentials(int socket);

struct ProviderMessageChannelOptions {
  std::string socketPath = kDefaultProviderChannelPath;
  // A request begun but not finished within this time is refused.
  double stallTimeoutSeconds = 10.0;
  std::size_t maximumRequestBytes = 1024 * 1024;
  // Connections served at once; one more is refused.
  std::size_t maximumClients = 63;
  // While more answer bytes than this wait for a client to take them, none of its requests is
  // read, so a client that sends without reading holds at most this, one answer and one request.
  std::size_t maximumUnsentAnswerBytes = 1024 * 1024;
  // Refusals of one user get one log line per interval; the others are counted, and the count
  // is logged before that user's next line or once the interval is over.
  double refusalLogIntervalSeconds = 1.0;
  // Measures the stall timeout (checked whenever bytes arrive; a timer covers a silent client)
  // and the refusal log intervals.
  std::shared_ptr<platform::MonotonicClock> clock =
      std::make_shared<platform::SteadyMonotonicClock>();
  std::function<std::optional<PeerCredentials>(int socket)> peerCredentials = socketPeerCredentials;
};

// The provider message channel: a Unix stream socket through which the host application sends
// requests to the proxy provider and gets one answer for each, in order. Framing, all integers
// big-endian:
//
//   request: length (4 bytes), then that many bytes
//   answer:  kind (1 byte: 0 data, 1 no data, 2 refused), length (4 bytes), then that many bytes
//
// "No data" (the provider had no answer) is kind 1 with length 0, distinct from data of length
// 0. A refusal carries its reason as UTF-8 text and the channel closes the connection after it:
// a client that is neither root nor the host user (checked with SO_PEERCRED, and logged), one
// more client than maximumClients, a request longer than maximumRequestBytes, and a request
// still incomplete after stallTimeoutSeconds. None of them holds up the other clients, and a
// client refused again and again cannot flood the log (see refusalLogIntervalSeconds). When the
// process has no descriptor left, a reserve one still takes in one client at a time, served if
// it is root or the host user (who can then ask for the status while other users' flows hold
// every descriptor); without it, out of descriptors or memory, accepting rests for a second (one
// log line) instead of spinning.
//
// The socket lives on the event loop; each request goes to the handler on the handler queue,
// never on the loop's thread, and the next request of a connection is read once the answer of
// the one before is queued for sending and no more than maximumUnsentAnswerBytes wait there.
class ProviderMessageChannel {
 public:
  // The answer callback takes the answer bytes, or nothing for no data; its first call counts.
  using Handler = std::function<void(platform::Data request,
                                     std::function<void(std::optional<platform::Data>)> answer)>;

  // Makes the socket's directory (0755) when missing, replaces a stale socket (never anything
  // else) at the path and listens there, the socket open to every user (0666) so that refusals
  // reach the client and the log.
  static platform::Expected<std::unique_ptr<ProviderMessageChannel>> open(
      EventLoop& loop, platform::DispatchQueue& handlerQueue,
      std::function<std::uint32_t()> hostUserId, Handler handler,
      ProviderMessageChannelOptions options = {});

  // Closes every connection and the socket, and removes the socket file; answers that come
  // later are dropped.
  ~ProviderMessageChannel();
  ProviderMessageChannel(const ProviderMessageChannel&) = delete;
  ProviderMessageChannel& operator=(const ProviderMessageChannel&) = delete;

  class Server;

 private:
  ProviderMessageChannel(EventLoop& loop, std::shared_ptr<Server> server, std::string socketPath)
      : loop_(loop), server_(std::move(server)), socketPath_(std::move(socketPath)) {}

  EventLoop& loop_;
  std::shared_ptr<Server> server_;
  const std::string socketPath_;
};

}  // namespace linuxhost
