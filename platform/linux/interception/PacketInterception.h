#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "interception/FlowTuple.h"
#include "platform/Error.h"

namespace linuxhost {

// What the interception rules must catch, rebuilt whole from the providers' settings at every
// change and installed as one transaction per address family.
struct InterceptionRuleSet {
  // The proxy's included rules: new outgoing TCP connections, new UDP flows.
  bool proxyTcp = false;
  bool proxyUdp = false;
  // The filter's settings: every new flow, and the payload of the connections it watches.
  bool filterFlows = false;
  // The local port of the listener that takes over the proxy's TCP flows (0: none).
  std::uint16_t takeoverPort = 0;
  // While no one reads the queues (the extension stopped by a crash, until its restart), new
  // flows are held back (dropped, the SYN retried) instead of passing unjudged.
  bool holdWithoutListener = false;

  friend bool operator==(const InterceptionRuleSet&, const InterceptionRuleSet&) = default;
};

// Installs, replaces and removes the extension's own tables and chains. The extension's own
// marked connections and loopback traffic are never caught.
class InterceptionRules {
 public:
  virtual ~InterceptionRules() = default;
  // Replaces what is installed by `rules` as one transaction; on refusal what was installed stays.
  [[nodiscard]] virtual std::optional<platform::Error> apply(const InterceptionRuleSet& rules) = 0;
  // Removes every rule of the extension, also those a crashed run left behind. Idempotent.
  virtual void removeAll() = 0;
};

// A new flow held by the kernel until its verdict (the first packet of a TCP connection or a
// UDP flow), or a batch of outbound payload of a watched connection.
struct HeldFlow {
  FlowTuple tuple;
  std::uint32_t uid = 0;  // the socket's owner, when the kernel gave it
  bool hasUid = false;
};

struct OutboundPayload {
  FlowTuple tuple;
  std::uint64_t offset = 0;  // of the first byte, from the start of the flow's outbound stream
  std::uint64_t length = 0;  // of the whole batch: what a pass verdict lets out
  std::span<const std::uint8_t> bytes;  // its first bytes, at most the queue's copy range
};

enum class NewFlowVerdict {
  pass,      // goes on untouched: the OS routes it; its data is never queued
  watch,     // goes on; its outbound payload comes back batch by batch
  takeOver,  // redirected to the takeover listener, matched by its original destination
  reject,    // TCP: reset at once; UDP: dropped
  hold,      // dropped and not remembered: a SYN comes again and is judged then
};

enum class PayloadVerdict {
  pass,     // this batch goes out; the next one comes back
  passAll,  // this batch and the rest of the flow go out unwatched
  kill,     // the connection is aborted for the application (reset or SOCK_DESTROY)
};

// The kernel's queue of held flows. Handlers run on the queue's own thread and answer at once;
// a verdict that is not given (handler threw, queue gone) fails open for the flow and is logged.
// `afterTakeOver` (may be empty) runs on the same thread once takeOver verdicts have reached the
// kernel: by then the redirected connections are usually waiting at the takeover listener.
class FlowQueue {
 public:
  using NewFlowHandler = std::function<NewFlowVerdict(const HeldFlow&)>;
  using PayloadHandler = std::function<PayloadVerdict(const OutboundPayload&)>;
  using TakeOverSent = std::function<void()>;

  virtual ~FlowQueue() = default;
  [[nodiscard]] virtual std::optional<platform::Error> start(NewFlowHandler onNewFlow,
                                                             PayloadHandler onPayload,
                                                             TakeOverSent afterTakeOver) = 0;
  virtual void stop() = 0;
  // Aborts an established connection for the application (SOCK_DESTROY, else a reset).
  [[nodiscard]] virtual bool destroy(const FlowTuple& tuple) = 0;
};

}  // namespace linuxhost
