/*
 * Simulates the app's side of proxied TCP and UDP flows, with a scripted open result and, for TCP,
 * scripted input and write errors. SimAppFlowCore holds what both kinds share: the id, the open
 * and close bookkeeping, and a serial queue on which completions are posted, so none of them runs
 * inside the call that was given it. In SimTCPFlow, reads from the provider wait in reads_ and
 * input from the app waits in input_, and satisfyReads pairs them oldest first whenever either
 * side grows.
 */
#include "sim/SimAppProxyFlows.h"

#include "sim/SimSystem.h"

namespace sim {

namespace {

platform::Error notConnectedError() {
  return platform::Error{platform::NEAppProxyErrorDomain, platform::NEAppProxyFlowErrorNotConnected,
                         "The flow is not connected."};
}

}  // namespace

SimAppFlowCore::SimAppFlowCore(SimSystem& system, std::string id, platform::NEFlowMetaData metaData,
                               std::optional<platform::Error> openError)
    : dispatcher_(system.dispatcher()),
      events_(system.eventLog()),
      id_(id.empty() ? system.nextFlowId() : std::move(id)),
      metaData_(std::move(metaData)),
      openError_(std::move(openError)) {
  // Created in the body because the label uses id_, which may just have been generated.
  queue_ = dispatcher_.makeSerialQueue("flow." + id_, platform::DispatchQoS::userInitiated);
}

void SimAppFlowCore::post(std::function<void()> work) {
  dispatcher_.postForFlow(*queue_, id_, std::move(work));
}

// The endpoint and the open count change at once, while the event, the opened flag and the
// completion follow when the queue runs. The closure takes copies, the shared flag and the event
// log instead of `this`, so running it does not touch the core.
void SimAppFlowCore::open(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
                          platform::NEAppProxyFlow::Completion completion) {
  ++openCount_;
  localEndpoint_ = std::move(localEndpoint);
  post([&events = events_, id = id_, error = openError_, opened = opened_,
        completion = std::move(completion)] {
    events.record("flowOpened", {{"flow", id}, {"error", errorTextJson(error)}});
    if (!error) *opened = true;
    completion(error);
  });
}

// Logged and stored at once, once per call, so repeated closes stay visible. SimTCPFlow treats a
// non-empty list as "this side is closed", whatever error was given.
void SimAppFlowCore::closeRead(std::optional<platform::Error> error) {
  events_.record("flowClosed", {{"flow", id_}, {"side", "read"}, {"error", errorJson(error)}});
  readCloses_.push_back(std::move(error));
}

void SimAppFlowCore::closeWrite(std::optional<platform::Error> error) {
  events_.record("flowClosed", {{"flow", id_}, {"side", "write"}, {"error", errorJson(error)}});
  writeCloses_.push_back(std::move(error));
}

SimTCPFlow::SimTCPFlow(platform::NEFlowMetaData metaData,
                       std::shared_ptr<platform::NWEndpoint> remoteEndpoint,
                       std::optional<platform::Error> openError, std::string id)
    : core_(SimSystem::installed(), std::move(id), std::move(metaData), std::move(openError)),
      remote_(std::move(remoteEndpoint)) {}

void SimTCPFlow::openWithLocalEndpoint(std::shared_ptr<platform::NWHostEndpoint> localEndpoint,
                                       Completion completion) {
  core_.open(std::move(localEndpoint), std::move(completion));
}

void SimTCPFlow::closeReadWithError(std::optional<platform::Error> error) {
  core_.closeRead(std::move(error));
  // Reads still waiting will get no more input, so each is failed instead of being left
  // unanswered.
  for (ReadCompletion& completion : reads_) {
    core_.post(
        [completion = std::move(completion)] { completion(std::nullopt, notConnectedError()); });
  }
  reads_.clear();
}

void SimTCPFlow::closeWriteWithError(std::optional<platform::Error> error) {
  core_.closeWrite(std::move(error));
}

void SimTCPFlow::readData(ReadCompletion completion) {
  ++readCount_;
  // A closed read side refuses even when input_ still holds data.
  if (!core_.readCloses().empty()) {
    core_.post(
        [completion = std::move(completion)] { completion(std::nullopt, notConnectedError()); });
    return;
  }
  reads_.push_back(std::move(completion));
  satisfyReads();
}

void SimTCPFlow::write(platform::Data data, Completion completion) {
  std::optional<platform::Error> error =
      !core_.writeCloses().empty() ? std::optional(notConnectedError()) : writeError_;
  if (!error) {
    writtenByteCount_ += data.size();
    if (bulkRelay_) {
      // A bulk relay keeps just the newest chunk and logs no event, so memory stays bounded;
      // writtenByteCount_ still counts all the bytes.
      writes_.clear();
    } else {
      core_.events().record("written", {{"flow", core_.id()}, {"bytes", data.size()}});
    }
    writes_.push_back(std::move(data));
  }
  core_.post([completion = std::move(completion), error = std::move(error)] { completion(error); });
}

platform::Data SimTCPFlow::writtenBytes() const {
  platform::Data bytes;
  for (const platform::Data& chunk : writes_) bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  return bytes;
}

// Moves the newest chunk out and leaves an empty one in its place, so a second call without a
// write in between returns nothing and writtenBytes no longer includes those bytes.
platform::Data SimTCPFlow::takeLatestWrite() {
  if (writes_.empty()) return {};
  return std::exchange(writes_.back(), {});
}

void SimTCPFlow::appSend(platform::Data data) {
  input_.push_back(AppInput{std::move(data), std::nullopt});
  satisfyReads();
}

void SimTCPFlow::appClose() {
  // Empty data is the end-of-stream mark that satisfyReads looks for; appSend with empty data has
  // the same effect.
  input_.push_back(AppInput{platform::Data{}, std::nullopt});
  satisfyReads();
}

void SimTCPFlow::appReadError(platform::Error error) {
  input_.push_back(AppInput{std::nullopt, std::move(error)});
  satisfyReads();
}

// Hands one input to one read, whole. After appSend("ab") and appClose(), three reads get "ab",
// empty and empty, because appClosed_ keeps answering once input_ has run out. An error entry
// carries no data, so it fails a single read and leaves the flow open.
void SimTCPFlow::satisfyReads() {
  while (!reads_.empty() && (!input_.empty() || appClosed_)) {
    ReadCompletion completion = std::move(reads_.front());
    reads_.pop_front();
    AppInput next{platform::Data{}, std::nullopt};
    if (!input_.empty()) {
      next = std::move(input_.front());
      input_.pop_front();
    }
    // Has to be tested before `next` is moved into the closure below.
    if (next.data && next.data->empty()) appClosed_ = true;
    core_.post([completion = std::move(completion), next = std::move(next)]() mutable {
      completion(std::move(next.data), std::move(next.error));
    });
  }
}

SimUDPFlow::SimUDPFlow(platform::NEFlowMetaData metaData, std::optional<platform::Error> openError,
                       std::string id)
    : core_(SimSystem::installed(), std::move(id), std::move(metaData), std::move(openError)) {}

// Gives an empty id for a flow that is neither of the two simulated kinds.
std::string simFlowId(const platform::NEAppProxyFlow& flow) {
  if (const auto* tcp = dynamic_cast<const SimTCPFlow*>(&flow)) return tcp->id();
  if (const auto* udp = dynamic_cast<const SimUDPFlow*>(&flow)) return udp->id();
  return {};
}

}  // namespace sim
