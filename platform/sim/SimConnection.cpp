/*
 * Simulates an outgoing network connection whose state, incoming data and send results are
 * scripted through calls such as setState, deliverReceive and completePendingSends. Requests and
 * results meet in queues: receives_ against inbound_ in satisfyReceives, and heldSends_ until they
 * are completed or cancelled. Callbacks are posted under the flow's id to the queue given to
 * start, so they never run inside the call that causes them. Once cancelled, the connection
 * answers new sends and receives with ECANCELED.
 */
#include "sim/SimConnection.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace sim {

namespace {

platform::Error cancelledError() { return platform::posixError(ECANCELED); }

}  // namespace

SimConnection::SimConnection(SimDispatcher& dispatcher, SimEventLog& events,
                             platform::NWEndpoint::Host host, platform::NWEndpoint::Port port,
                             platform::NWParameters parameters, std::string flowId)
    : dispatcher_(dispatcher),
      events_(events),
      host_(std::move(host)),
      port_(port),
      parameters_(std::move(parameters)),
      flowId_(std::move(flowId)) {
  events_.record("connectionCreated",
                 {{"flow", flowId_},
                  {"host", host_.text},
                  {"port", port_.value},
                  {"requiredInterface", parameters_.requiredInterface
                                            ? nlohmann::json(parameters_.requiredInterface->name)
                                            : nlohmann::json(nullptr)}});
}

// Before start there is no queue of the caller's, so callbacks go to the default global queue.
void SimConnection::post(std::function<void()> work) {
  platform::DispatchQueue& queue =
      startQueue_ ? *startQueue_ : dispatcher_.globalQueue(platform::DispatchQoS::defaultQoS);
  dispatcher_.postForFlow(queue, flowId_, std::move(work));
}

void SimConnection::setStateUpdateHandler(StateUpdateHandler handler) {
  stateHandler_ = std::move(handler);
}

// Only the first call sets the queue; later ones are just counted and logged. The state does not
// change here: moving to ready or failed is left to setState.
void SimConnection::start(platform::DispatchQueue& queue) {
  ++startCount_;
  events_.record("connectionStarted", {{"flow", flowId_}});
  if (!startQueue_) startQueue_ = retainQueue(queue);
}

// The handler and the state are copied when posted, so a later setState does not alter a report
// already on its way. A state set before start or before a handler exists stays in state_, and
// neither start nor setStateUpdateHandler reports it afterwards.
void SimConnection::reportState() {
  if (!startQueue_ || !stateHandler_) return;
  post([handler = stateHandler_, state = state_] { handler(state); });
}

void SimConnection::setState(platform::NWConnectionStateKind kind,
                             std::optional<platform::Error> error) {
  state_ = platform::NWConnectionState{kind, std::move(error)};
  reportState();
}

void SimConnection::cancel() {
  ++cancelCount_;
  events_.record("connectionCancelled", {{"flow", flowId_}});
  // Repeated cancels are counted and logged but must not report the state a second time.
  if (isCancelled()) return;
  // Comes before the completions so that the state handler, if there is one, hears of the
  // cancellation first: work due at the same time runs in the order it was posted.
  setState(platform::NWConnectionStateKind::cancelled);
  for (SendCompletion& completion : heldSends_) {
    post([completion = std::move(completion)] { completion(cancelledError()); });
  }
  heldSends_.clear();
  for (PendingReceive& pending : receives_) {
    post([completion = std::move(pending.completion)] {
      completion(std::nullopt, false, cancelledError());
    });
  }
  receives_.clear();
}

// With autoCompleteSends_ off, the completion is held until completePendingSends or cancel, which
// lets a caller see how its code behaves while a send is outstanding. A send after cancel is
// neither counted nor stored.
void SimConnection::send(std::optional<platform::Data> content, ContentContext context,
                         bool isComplete, SendCompletion completion) {
  if (isCancelled()) {
    post([completion = std::move(completion)] { completion(cancelledError()); });
    return;
  }
  if (content) sentByteCount_ += content->size();
  if (bulkRelay_) {
    // Keeps only the newest send during a bulk relay; sentByteCount_ still covers the earlier
    // ones.
    sends_.clear();
  } else {
    events_.record("sent", {{"flow", flowId_},
                            {"bytes", content ? content->size() : 0},
                            {"complete", context == ContentContext::finalMessage && isComplete}});
  }
  sends_.push_back(SimSend{std::move(content), context, isComplete});
  if (!autoCompleteSends_) {
    heldSends_.push_back(std::move(completion));
    return;
  }
  post([completion = std::move(completion)] { completion(std::nullopt); });
}

// Finishes all held sends with the same result, where nullopt means success.
void SimConnection::completePendingSends(std::optional<platform::Error> error) {
  for (SendCompletion& completion : heldSends_) {
    post([completion = std::move(completion), error] { completion(error); });
  }
  heldSends_.clear();
}

platform::Data SimConnection::sentBytes() const {
  platform::Data bytes;
  for (const SimSend& send : sends_) {
    if (send.content) bytes.insert(bytes.end(), send.content->begin(), send.content->end());
  }
  return bytes;
}

// The entry stays in sends_ without its content, so a second call returns nullopt until something
// new is sent.
std::optional<platform::Data> SimConnection::takeLatestSentContent() {
  if (sends_.empty()) return std::nullopt;
  return std::exchange(sends_.back().content, std::nullopt);
}

// The minimum length is only remembered, not enforced: a single waiting byte is enough to answer
// the receive.
void SimConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                            ReceiveCompletion completion) {
  lastMinimum_ = minimumIncompleteLength;
  lastMaximum_ = maximumLength;
  if (isCancelled()) {
    post([completion = std::move(completion)] {
      completion(std::nullopt, false, cancelledError());
    });
    return;
  }
  receives_.push_back(PendingReceive{maximumLength, std::move(completion)});
  satisfyReceives();
}

void SimConnection::deliverReceive(platform::Data content, bool isComplete) {
  inbound_.push_back(Inbound{std::move(content), isComplete, std::nullopt});
  satisfyReceives();
}

void SimConnection::deliverReceiveError(platform::Error error) {
  inbound_.push_back(Inbound{{}, false, std::move(error)});
  satisfyReceives();
}

// Answers the oldest receive from the oldest inbound entry, splitting entries that are too long.
// For five final bytes and a maximum of three, the receives get three bytes (not complete), two
// bytes (complete), and from then on no content but complete, because remoteFinished_ is set.
void SimConnection::satisfyReceives() {
  while (!receives_.empty() && (!inbound_.empty() || remoteFinished_)) {
    PendingReceive pending = std::move(receives_.front());
    receives_.pop_front();
    std::optional<platform::Data> content;
    bool isComplete = true;
    std::optional<platform::Error> error;
    if (!inbound_.empty()) {
      Inbound& next = inbound_.front();
      if (next.error) {
        // An error answers one receive and does not finish the stream, so later entries are still
        // delivered.
        isComplete = false;
        error = std::move(next.error);
        inbound_.pop_front();
      } else {
        const std::size_t take =
            std::min(next.content.size(), std::max<std::size_t>(pending.maximumLength, 1));
        if (take == next.content.size()) {
          // All of it: handed over as it came, without a copy.
          if (take > 0) content = std::exchange(next.content, {});
        } else {
          content.emplace(next.content.begin(), next.content.begin() + take);
          next.content.erase(next.content.begin(), next.content.begin() + take);
        }
        // Evaluated after the bytes were taken, so only the receive that empties a final entry
        // sees it as complete.
        isComplete = next.content.empty() && next.isComplete;
        if (next.content.empty()) {
          remoteFinished_ = remoteFinished_ || next.isComplete;
          inbound_.pop_front();
        }
      }
    }
    post([completion = std::move(pending.completion), content = std::move(content), isComplete,
          error = std::move(error)]() mutable {
      completion(std::move(content), isComplete, error);
    });
  }
}

}  // namespace sim
