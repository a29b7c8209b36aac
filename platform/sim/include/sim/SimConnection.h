#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Network.h"
#include "sim/SimDispatcher.h"
#include "sim/SimEvents.h"

namespace sim {

// One send as the connection was handed it.
struct SimSend {
  std::optional<platform::Data> content;
  platform::NWConnection::ContentContext context =
      platform::NWConnection::ContentContext::defaultMessage;
  bool isComplete = false;
};

// An outgoing TCP connection whose remote side the test plays. It records what the system does
// with it; states and inbound data come from the test.
//
// Completions and state updates run on the queue the connection was started on (the global
// default queue before a start). Sends complete successfully by themselves unless the test holds
// them. Inbound data waits in order until a receive takes it; a receive takes at most its
// maximum length and leaves the rest. Cancelling reports the cancelled state to the handler and
// fails every outstanding send and receive with ECANCELED, so that each completion runs once.
class SimConnection : public platform::NWConnection {
 public:
  SimConnection(SimDispatcher& dispatcher, SimEventLog& events, platform::NWEndpoint::Host host,
                platform::NWEndpoint::Port port, platform::NWParameters parameters,
                std::string flowId);

  // --- The platform operations.
  void setStateUpdateHandler(StateUpdateHandler handler) override;
  void start(platform::DispatchQueue& queue) override;
  platform::NWConnectionState state() const override { return state_; }
  void cancel() override;
  void send(std::optional<platform::Data> content, ContentContext context, bool isComplete,
            SendCompletion completion) override;
  void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
               ReceiveCompletion completion) override;

  // --- What the system did.
  const std::string& host() const { return host_.text; }
  std::uint16_t port() const { return port_.value; }
  const std::optional<platform::NWInterface>& requiredInterface() const {
    return parameters_.requiredInterface;
  }
  // The flow whose handling created the connection (empty when there was none).
  const std::string& flowId() const { return flowId_; }
  int startCount() const { return startCount_; }
  int cancelCount() const { return cancelCount_; }
  bool isStarted() const { return startQueue_ != nullptr; }
  bool isCancelled() const { return state_.kind == platform::NWConnectionStateKind::cancelled; }
  // Every send kept, in order, and all their content concatenated.
  const std::vector<SimSend>& sends() const { return sends_; }
  platform::Data sentBytes() const;
  // The number of bytes sent, also of the sends no longer kept.
  std::size_t sentByteCount() const { return sentByteCount_; }
  // Moves the content of the latest send kept out of its record (none when there is none).
  std::optional<platform::Data> takeLatestSentContent();
  std::size_t pendingReceiveCount() const { return receives_.size(); }
  // The length limits of the latest receive.
  std::size_t lastMinimumIncompleteLength() const { return lastMinimum_; }
  std::size_t lastMaximumLength() const { return lastMaximum_; }

  // --- The test's side.
  // Sets the state and, once the connection is started, reports it to the handler on its queue.
  void setState(platform::NWConnectionStateKind kind,
                std::optional<platform::Error> error = std::nullopt);
  // The remote side sends bytes; `isComplete` says it has finished sending.
  void deliverReceive(platform::Data content, bool isComplete = false);
  // The remote side finishes without more data.
  void deliverRemoteClose() { deliverReceive({}, true); }
  // The next receive completes with this error.
  void deliverReceiveError(platform::Error error);
  // While set (for long relays), each send replaces the one kept before and records no "sent"
  // event, so that a relay of any length holds no more than its latest chunk; sends are still
  // counted.
  void setBulkRelay(bool bulk) { bulkRelay_ = bulk; }
  // While false, sends wait until completePendingSends.
  void setAutoCompleteSends(bool autoComplete) { autoCompleteSends_ = autoComplete; }
  void completePendingSends(std::optional<platform::Error> error = std::nullopt);
  std::size_t pendingSendCount() const { return heldSends_.size(); }

 private:
  struct Inbound {
    platform::Data content;
    bool isComplete = false;
    std::optional<platform::Error> error;
  };
  struct PendingReceive {
    std::size_t maximumLength = 0;
    ReceiveCompletion completion;
  };

  // Runs work on the connection's callback queue, in the context of its flow.
  void post(std::function<void()> work);
  void reportState();
  // Completes waiting receives while inbound data or a finished remote side can answer them.
  void satisfyReceives();

  SimDispatcher& dispatcher_;
  SimEventLog& events_;
  platform::NWEndpoint::Host host_;
  platform::NWEndpoint::Port port_;
  platform::NWParameters parameters_;
  std::string flowId_;
  StateUpdateHandler stateHandler_;
  std::shared_ptr<SimQueue> startQueue_;
  platform::NWConnectionState state_;
  int startCount_ = 0;
  int cancelCount_ = 0;
  std::vector<SimSend> sends_;
  std::size_t sentByteCount_ = 0;
  bool bulkRelay_ = false;
  bool autoCompleteSends_ = true;
  std::deque<SendCompletion> heldSends_;
  std::deque<Inbound> inbound_;
  std::deque<PendingReceive> receives_;
  bool remoteFinished_ = false;
  std::size_t lastMinimum_ = 0;
  std::size_t lastMaximum_ = 0;
};

}  // namespace sim
