/*
 * Builds the JSON text of an event and writes it to the stream; `write` takes the text from `line`
 * and adds the newline.
 */
#include "EventSink.h"

#include <nlohmann/json.hpp>

namespace scenario {

std::string JsonLinesSink::line(const sim::SimEvent& event) {
  std::string text = "{\"t\":";
  text += nlohmann::json(event.t).dump();
  text += ",\"event\":";
  text += nlohmann::json(event.event).dump();
  if (event.fields.is_object() && !event.fields.empty()) {
    // The fields' own object, spliced in after the two leading keys.
    const std::string fields =
        event.fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += ',';
    // Starts after the dump's opening brace and keeps its closing one, which ends the whole line:
    // {"a":1} adds "a":1}.
    text.append(fields, 1, std::string::npos);
  } else {
    text += '}';
  }
  return text;
}

void JsonLinesSink::write(const sim::SimEvent& event) {
  std::string text = line(event);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out_);
}

}  // namespace scenario
