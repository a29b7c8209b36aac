#pragma once

namespace linuxhost {

// How long a TCP connection of a session may be silent before the kernel probes its peer, and
// how it probes: a peer that vanished without a word (its machine off, its link gone, a client
// that half-opened and went away) leaves a session that nothing else would end. After
// kIdleSeconds of silence a probe goes every kProbeIntervalSeconds; kProbeCount unanswered ones
// end the connection with ETIMEDOUT, a minute and a half after the last sign of life in all.
struct TcpKeepalive {
  static constexpr int kIdleSeconds = 60;
  static constexpr int kProbeIntervalSeconds = 10;
  static constexpr int kProbeCount = 3;
};

// Turns keepalive on for the TCP socket with the timings above; false with errno set when the
// socket refused an option.
[[nodiscard]] bool enableTcpKeepalive(int fd);

// How long what a connection sent may stay unacknowledged, or wait behind a peer's closed
// window, before the kernel gives the connection up (TCP_USER_TIMEOUT): as long as keepalive
// lets a silent peer live. Without it a remote that answers every window probe and never reads
// keeps a direct session, and what it holds, for many minutes after its application has gone.
struct TcpUserTimeout {
  static constexpr unsigned kMilliseconds =
      (TcpKeepalive::kIdleSeconds +
       TcpKeepalive::kProbeIntervalSeconds * TcpKeepalive::kProbeCount) *
      1000;
};

// Sets the user timeout above on the TCP socket; false with errno set when the socket refused.
[[nodiscard]] bool enableTcpUserTimeout(int fd);

}  // namespace linuxhost
