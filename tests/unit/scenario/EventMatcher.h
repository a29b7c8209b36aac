#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace scenario_test {

// Expected events, one JSON object per line of an ".expected.jsonl" file (blank lines and lines
// starting with "#" are skipped). An expected object matches an event when each of its keys is
// in the event with an equal value; objects inside compare the same way, key by key, while
// arrays and plain values must be equal. The expected events must appear in order; events
// between them are ignored.
struct Expectation {
  std::size_t line = 0;  // in the file, from 1
  nlohmann::json event;
};

inline std::vector<Expectation> parseExpectations(std::string_view text, std::string& error) {
  std::vector<Expectation> expectations;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos || line.front() == '#') continue;
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) {
      error = "line " + std::to_string(lineNumber) + " is not a JSON object";
      return {};
    }
    expectations.push_back({lineNumber, std::move(event)});
  }
  return expectations;
}

inline bool matches(const nlohmann::json& expected, const nlohmann::json& actual) {
  if (!expected.is_object()) return expected == actual;
  if (!actual.is_object()) return false;
  for (const auto& [key, value] : expected.items()) {
    const auto found = actual.find(key);
    if (found == actual.end() || !matches(value, *found)) return false;
  }
  return true;
}

// Empty when every expectation is met in order; otherwise what is missing and what came after
// the last match.
inline std::string matchInOrder(const std::vector<Expectation>& expectations,
                                const std::vector<nlohmann::json>& events) {
  std::size_t next = 0;
  for (const Expectation& expectation : expectations) {
    std::size_t found = next;
    while (found < events.size() && !matches(expectation.event, events[found])) ++found;
    if (found == events.size()) {
      std::string report = "expected line " + std::to_string(expectation.line) + " " +
                           expectation.event.dump() + " not found after event " +
                           std::to_string(next) + "; the events from there:\n";
      for (std::size_t i = next; i < events.size() && i < next + 40; ++i) {
        report += "  " + std::to_string(i) + ": " + events[i].dump() + "\n";
      }
      return report;
    }
    next = found + 1;
  }
  return {};
}

}  // namespace scenario_test
