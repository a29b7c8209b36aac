#pragma once

#include <cstdio>
#include <string>

#include "EventSink.h"

namespace scenario {

// One line per event for people, like a log viewer: virtual time, level, category, then the log
// message as the log shows it, or the event in words. File contents follow on indented lines.
// With colour, levels and outcomes are tinted with ANSI escapes (meant for a terminal).
class TextSink : public EventSink {
 public:
  struct Style {
    bool colour = false;
    // Log lines show the values that the system log keeps private, marked "<private:value>".
    bool showPrivate = false;
  };

  TextSink(std::FILE* out, Style style) : out_(out), style_(style) {}
  void write(const sim::SimEvent& event) override;

  // The text of one event, lines separated by "\n", without a final newline.
  static std::string render(const sim::SimEvent& event, Style style);

 private:
  std::FILE* out_;
  Style style_;
};

}  // namespace scenario
