/*
 * Models a content filter: the system asks a provider for a verdict on a new flow and, where data
 * is to be filtered, on its outbound bytes. Verdicts are plain values built by static factories,
 * and flows are abstract so that each platform can supply its own. Traffic rules travel the other
 * way, as settings handed to a host object. That host has to be attached before the first entry
 * point runs.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Data.h"
#include "platform/Error.h"
#include "platform/NEProvider.h"
#include "platform/Network.h"

namespace platform {

class NEFilterFlow {
 public:
  virtual ~NEFilterFlow() = default;
  // Returns a reference, so an implementation must keep the optional as long as the flow; a
  // temporary would dangle.
  virtual const std::optional<Data>& sourceAppAuditToken() const = 0;
};

// The suffix avoids the SOCK_STREAM and SOCK_DGRAM macros of the socket headers, which would
// rewrite these declarations.
inline constexpr int SOCK_STREAM_TYPE = 1;
inline constexpr int SOCK_DGRAM_TYPE = 2;

// Providers receive the base type, so reaching the socket type or endpoint takes a dynamic cast
// that may yield null.
class NEFilterSocketFlow : public NEFilterFlow {
 public:
  virtual int socketType() const = 0;  // 2: datagram
  // A host endpoint, another kind of endpoint, or none.
  virtual std::shared_ptr<NWEndpoint> remoteEndpoint() const = 0;
};

class NEFilterNewFlowVerdict {
 public:
  enum class Kind { allow, drop, filterData };

  static NEFilterNewFlowVerdict allowVerdict() { return NEFilterNewFlowVerdict(Kind::allow); }
  static NEFilterNewFlowVerdict dropVerdict() { return NEFilterNewFlowVerdict(Kind::drop); }
  // Flags and counts convert into each other silently: (false, 0, true, 512) is right, while (0,
  // false, 512, true) also compiles but stores an outbound peek of 1.
  static NEFilterNewFlowVerdict filterDataVerdict(bool filterInbound,
                                                  std::uint64_t peekInboundBytes,
                                                  bool filterOutbound,
                                                  std::uint64_t peekOutboundBytes) {
    NEFilterNewFlowVerdict verdict(Kind::filterData);
    verdict.filterInbound = filterInbound;
    verdict.peekInboundBytes = peekInboundBytes;
    verdict.filterOutbound = filterOutbound;
    verdict.peekOutboundBytes = peekOutboundBytes;
    return verdict;
  }

  Kind kind;
  bool filterInbound = false;
  std::uint64_t peekInboundBytes = 0;
  bool filterOutbound = false;
  std::uint64_t peekOutboundBytes = 0;

  // Compares the counts as well as the kind, so two filterData verdicts with different peeks are
  // unequal.
  friend bool operator==(const NEFilterNewFlowVerdict&, const NEFilterNewFlowVerdict&) = default;

 private:
  explicit NEFilterNewFlowVerdict(Kind k) : kind(k) {}
};

class NEFilterDataVerdict {
 public:
  enum class Kind { allow, drop, data };

  static NEFilterDataVerdict allowVerdict() { return NEFilterDataVerdict(Kind::allow); }
  static NEFilterDataVerdict dropVerdict() { return NEFilterDataVerdict(Kind::drop); }
  // Both arguments have the same type, so order matters: dataVerdict(100, 50) passes 100 bytes and
  // asks to see the 50 after them.
  static NEFilterDataVerdict dataVerdict(std::uint64_t passBytes, std::uint64_t peekBytes) {
    NEFilterDataVerdict verdict(Kind::data);
    verdict.passBytes = passBytes;
    verdict.peekBytes = peekBytes;
    return verdict;
  }

  Kind kind;
  std::uint64_t passBytes = 0;
  std::uint64_t peekBytes = 0;

  friend bool operator==(const NEFilterDataVerdict&, const NEFilterDataVerdict&) = default;

 private:
  explicit NEFilterDataVerdict(Kind k) : kind(k) {}
};

enum class NEFilterAction : int { invalid = 0, allow = 1, drop = 2, remediate = 3, filterData = 4 };

struct NEFilterRule {
  NEFilterAction action = NEFilterAction::allow;
};

struct NEFilterSettings {
  // The only way to build settings from parts, so a default action is always chosen explicitly.
  NEFilterSettings(std::vector<NEFilterRule> r, NEFilterAction action)
      : rules(std::move(r)), defaultAction(action) {}
  std::vector<NEFilterRule> rules;
  NEFilterAction defaultAction;
};

// What the system does for a running filter provider.
class NEFilterProviderHost {
 public:
  virtual ~NEFilterProviderHost() = default;
  virtual void applySettings(std::shared_ptr<NEFilterSettings> settings,
                             std::function<void(std::optional<Error>)> completion) = 0;
};

class NEFilterDataProvider : public NEProvider {
 public:
  // The base class's entry points let everything pass; a provider overrides them.
  virtual void startFilter(std::function<void(std::optional<Error>)> completion) {
    completion(std::nullopt);
  }
  virtual void stopFilter(NEProviderStopReason /*reason*/, std::function<void()> completion) {
    completion();
  }
  virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& /*flow*/) {
    return NEFilterNewFlowVerdict::allowVerdict();
  }
  // A provider that answers handleNewFlow with outbound filterData should override this as well,
  // or this default allows the data uninspected.
  virtual NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>& /*flow*/,
                                                 std::uint64_t /*readBytesStartOffset*/,
                                                 const Data& /*readBytes*/) {
    return NEFilterDataVerdict::allowVerdict();
  }

  void applySettings(std::shared_ptr<NEFilterSettings> settings,
                     std::function<void(std::optional<Error>)> completion);

  // Called by the platform when it creates the provider, before any entry point.
  void attachHost(std::shared_ptr<NEFilterProviderHost> host) { host_ = std::move(host); }

 private:
  // Null until attachHost; shared, so the host lives at least as long as the provider holds it.
  std::shared_ptr<NEFilterProviderHost> host_;
};

}  // namespace platform
