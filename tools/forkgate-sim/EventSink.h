#pragma once

#include <cstdio>
#include <string>

#include "sim/SimEvents.h"

namespace scenario {

// Where the runner hands every event, in the order in which they happened.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void write(const sim::SimEvent& event) = 0;
};

// One JSON object per line: "t" and "event" first, then the event's own keys.
class JsonLinesSink : public EventSink {
 public:
  explicit JsonLinesSink(std::FILE* out) : out_(out) {}
  void write(const sim::SimEvent& event) override;

  // The line of one event, without its newline.
  static std::string line(const sim::SimEvent& event);

 private:
  std::FILE* out_;
};

}  // namespace scenario
