/*
 * Stands in for the packet interception and socket lookup of the host, so a test can drive flows
 * by hand and look at what was asked for. The rules and queue fakes record the calls made to them,
 * while the owners fake answers from what the test registered. Flows enter through hold() and
 * send(), which call the handlers given to start() on the calling thread and hand back their
 * verdict. Each fake guards its state with its own mutex, and its accessors return copies, so a
 * test may look while other threads work.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "interception/PacketInterception.h"
#include "interception/SocketOwners.h"

namespace forkgate_test {

// The address bytes end up in network order, as inet_pton writes them, while the port is stored as
// passed, without a byte swap.
inline linuxhost::FlowAddress ipv4Address(const std::string& text, std::uint16_t port) {
  linuxhost::FlowAddress address;
  address.family = AF_INET;
  ::inet_pton(AF_INET, text.c_str(), address.bytes.data());
  address.port = port;
  return address;
}

inline linuxhost::FlowTuple flowTuple(std::uint8_t protocol, std::uint16_t localPort,
                                      const std::string& remote, std::uint16_t remotePort) {
  return linuxhost::FlowTuple{protocol, ipv4Address("10.0.0.2", localPort),
                              ipv4Address(remote, remotePort)};
}

// Records every rule set it is asked to apply, refuses while told to, and counts removals.
class FakeInterceptionRules : public linuxhost::InterceptionRules {
 public:
  std::optional<platform::Error> apply(const linuxhost::InterceptionRuleSet& rules) override {
    std::lock_guard lock(mutex_);
    // Recorded before the answer is chosen, so a refused rule set shows up in applied() and
    // events() too.
    applied_.push_back(rules);
    events_.push_back("apply");
    return refusal_;
  }
  // Leaves applied_ as it was: the history of rule sets survives a removal.
  void removeAll() override {
    std::lock_guard lock(mutex_);
    events_.push_back("removeAll");
  }

  // The refusal holds for each later apply() until it is replaced; std::nullopt lets them succeed
  // again.
  void refuseWith(std::optional<platform::Error> refusal) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(refusal);
  }
  std::vector<linuxhost::InterceptionRuleSet> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  // "apply" and "removeAll", in order.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::optional<platform::Error> refusal_;
  std::vector<linuxhost::InterceptionRuleSet> applied_;
  std::vector<std::string> events_;
};

// A queue the test feeds held flows and payload batches; destroys are recorded.
class FakeFlowQueue : public linuxhost::FlowQueue {
 public:
  std::optional<platform::Error> start(NewFlowHandler onNewFlow, PayloadHandler onPayload,
                                       TakeOverSent /*afterTakeOver*/) override {
    std::lock_guard lock(mutex_);
    onNewFlow_ = std::move(onNewFlow);
    onPayload_ = std::move(onPayload);
    return std::nullopt;
  }
  void stop() override {
    std::function<void()> whenStopped;
    {
      std::lock_guard lock(mutex_);
      // Handlers go before the hook runs, so a hold() or send() made from the hook gets
      // std::nullopt, and stops() already counts this stop.
      onNewFlow_ = nullptr;
      onPayload_ = nullptr;
      ++stops_;
      whenStopped = whenStopped_;
    }
    // Called with the mutex released, since the hook may use this queue's accessors and std::mutex
    // cannot be locked twice by one thread.
    if (whenStopped) whenStopped();
  }
  // Runs at each stop, so a test can look at what else had happened by then.
  void setWhenStopped(std::function<void()> whenStopped) {
    std::lock_guard lock(mutex_);
    whenStopped_ = std::move(whenStopped);
  }
  // Succeeds for any tuple, known or not; destroying one twice records it twice.
  bool destroy(const linuxhost::FlowTuple& tuple) override {
    std::lock_guard lock(mutex_);
    destroyed_.push_back(tuple);
    return true;
  }

  // Returns std::nullopt before start() and after stop(), which a test can tell from a verdict.
  // The handler is copied under the lock but run outside it, so it may call destroy() or stop()
  // without deadlock.
  std::optional<linuxhost::NewFlowVerdict> hold(const linuxhost::FlowTuple& tuple) {
    NewFlowHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = onNewFlow_;
    }
    if (!handler) return std::nullopt;
    return handler(linuxhost::HeldFlow{tuple, 0, false});
  }
  std::optional<linuxhost::PayloadVerdict> send(const linuxhost::FlowTuple& tuple,
                                                std::uint64_t offset,
                                                const std::vector<std::uint8_t>& bytes) {
    PayloadHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = onPayload_;
    }
    if (!handler) return std::nullopt;
    return handler(linuxhost::OutboundPayload{tuple, offset, bytes.size(), bytes});
  }
  std::vector<linuxhost::FlowTuple> destroyed() {
    std::lock_guard lock(mutex_);
    return destroyed_;
  }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  std::mutex mutex_;
  NewFlowHandler onNewFlow_;
  PayloadHandler onPayload_;
  std::vector<linuxhost::FlowTuple> destroyed_;
  int stops_ = 0;
  std::function<void()> whenStopped_;
};

// Owners the test names by flow.
class FakeSocketOwners : public linuxhost::SocketOwners {
 public:
  // Naming an owner again for the same flow replaces the earlier one.
  void own(const linuxhost::FlowTuple& tuple, linuxhost::SocketOwner owner) {
    std::lock_guard lock(mutex_);
    owners_[tuple] = std::move(owner);
  }
  std::optional<linuxhost::SocketOwner> ownerOf(const linuxhost::FlowTuple& flow) override {
    std::lock_guard lock(mutex_);
    const auto found = owners_.find(flow);
    if (found == owners_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<linuxhost::FlowTuple, linuxhost::SocketOwner, linuxhost::FlowTupleHash>
      owners_;
};

}  // namespace forkgate_test
