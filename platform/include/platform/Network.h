#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Data.h"
#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/InlineFunction.h"

namespace platform {

enum class NWInterfaceType { other, wifi, cellular, wiredEthernet, loopback };

const char* interfaceTypeName(NWInterfaceType type);

struct NWInterface {
  std::string name;
  NWInterfaceType type = NWInterfaceType::other;

  friend bool operator==(const NWInterface&, const NWInterface&) = default;
};

struct NWPath {
  // In the system's order of preference.
  std::vector<NWInterface> availableInterfaces;
};

// Reports the current path once started, then every change, until cancelled.
class NWPathMonitor {
 public:
  using PathUpdateHandler = std::function<void(const NWPath&)>;

  virtual ~NWPathMonitor() = default;
  virtual void setPathUpdateHandler(PathUpdateHandler handler) = 0;
  virtual void start(DispatchQueue& queue) = 0;
  virtual void cancel() = 0;

  static std::shared_ptr<NWPathMonitor> make();
};

// The endpoint classes: NWHostEndpoint is the one kind that names a host and a port; flows may
// carry other kinds. Host and Port are the Network framework's typed endpoint parts.
class NWEndpoint {
 public:
  virtual ~NWEndpoint() = default;

  struct Host {
    std::string text;
  };
  struct Port {
    std::uint16_t value = 0;
    // Only a decimal number from 0 to 65535 makes a port.
    [[nodiscard]] static std::optional<Port> fromText(const std::string& text);
  };
};

class NWHostEndpoint : public NWEndpoint {
 public:
  NWHostEndpoint(std::string hostname, std::string port)
      : hostname_(std::move(hostname)), port_(std::move(port)) {}
  static std::shared_ptr<NWHostEndpoint> endpointWithHostname(std::string hostname,
                                                              std::string port) {
    return std::make_shared<NWHostEndpoint>(std::move(hostname), std::move(port));
  }
  const std::string& hostname() const { return hostname_; }
  const std::string& port() const { return port_; }

 private:
  std::string hostname_;
  std::string port_;
};

struct NWParameters {
  std::optional<NWInterface> requiredInterface;
  static NWParameters tcp() { return NWParameters{}; }
};

enum class NWConnectionStateKind { setup, preparing, ready, waiting, failed, cancelled };

const char* connectionStateName(NWConnectionStateKind kind);

struct NWConnectionState {
  NWConnectionStateKind kind = NWConnectionStateKind::setup;
  std::optional<Error> error;  // with waiting and failed
};

// A TCP connection to one remote endpoint, bound to the parameters' interface when one is set.
class NWConnection {
 public:
  using StateUpdateHandler = std::function<void(const NWConnectionState&)>;
  // The per-chunk completions keep small captures inline (see InlineFunction).
  using SendCompletion = InlineFunction<void(std::optional<Error>)>;
  using ReceiveCompletion =
      InlineFunction<void(std::optional<Data> content, bool isComplete, std::optional<Error>)>;

  virtual ~NWConnection() = default;
  virtual void setStateUpdateHandler(StateUpdateHandler handler) = 0;
  virtual void start(DispatchQueue& queue) = 0;
  virtual NWConnectionState state() const = 0;
  virtual void cancel() = 0;
  // With the default message context, isComplete ends the message but leaves the TCP sending
  // side open; the final-message context closes it once the content is sent.
  enum class ContentContext { defaultMessage, finalMessage };
  virtual void send(std::optional<Data> content, ContentContext context, bool isComplete,
                    SendCompletion completion) = 0;
  virtual void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                       ReceiveCompletion completion) = 0;

  static std::shared_ptr<NWConnection> make(NWEndpoint::Host host, NWEndpoint::Port port,
                                            NWParameters parameters);
};

// What a platform provides behind NWPathMonitor::make and NWConnection::make.
class NetworkStack {
 public:
  virtual ~NetworkStack() = default;
  virtual std::shared_ptr<NWPathMonitor> makePathMonitor() = 0;
  virtual std::shared_ptr<NWConnection> makeConnection(NWEndpoint::Host host, NWEndpoint::Port port,
                                                       NWParameters parameters) = 0;
};

}  // namespace platform
