#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.h"
#include "platform/Log.h"
#include "sim/SimDispatcher.h"

namespace sim {

// One observable happening of the simulated OS: the virtual time, the event name and its keys,
// named as the scenario runner prints them.
struct SimEvent {
  double t = 0;
  std::string event;
  nlohmann::json fields = nlohmann::json::object();
};

// The record of everything observable, in the order in which it happened. Who records what:
//   log                                   SimLogSink, for every log record
//   connectionCreated, connectionStarted,
//   connectionCancelled, sent             SimConnection (each call)
//   flowOpened                            SimAppFlowCore, when the open completion runs
//   flowClosed, written                   SimAppFlowCore / SimTCPFlow (each call)
//   proxySettings, filterSettings         SimProxyHost / SimFilterHost, when the answer runs,
//                                         with an extra "error" key (text or null)
//   proxyStarted, proxyStopped, sleepDone,
//   proxyFlowAnswer, appMessageReply,
//   filterStarted, filterStopped,
//   newFlowVerdict, dataVerdict           SimExtensionHost, when the provider answers
class SimEventLog {
 public:
  explicit SimEventLog(const SimDispatcher& dispatcher) : dispatcher_(dispatcher) {}

  void record(std::string event, nlohmann::json fields = nlohmann::json::object());

  const std::vector<SimEvent>& events() const { return events_; }
  std::vector<SimEvent> named(std::string_view event) const;
  // Returns the events recorded since the last take and forgets them.
  std::vector<SimEvent> take();
  void clear() { events_.clear(); }

 private:
  const SimDispatcher& dispatcher_;
  std::vector<SimEvent> events_;
};

// Captures log records like CapturingLogSink and also enters each one in the event log as a
// "log" event, so that log lines and other events keep their relative order.
class SimLogSink : public platform::CapturingLogSink {
 public:
  explicit SimLogSink(SimEventLog& events) : events_(events) {}
  void write(const platform::LogRecord& record) override;

 private:
  SimEventLog& events_;
};

// The JSON form of a log argument: strings, numbers and flags as themselves.
nlohmann::json logValueJson(const platform::LogValue& value);
// The log argument such a JSON form stands for: strings, integers, flags and other numbers.
platform::LogValue logValueFromJson(const nlohmann::json& json);

// The JSON form of an optional error: null, or {"domain", "code"}.
nlohmann::json errorJson(const std::optional<platform::Error>& error);

// An optional error's text for the events that show only the text: null or the description.
nlohmann::json errorTextJson(const std::optional<platform::Error>& error);

}  // namespace sim
