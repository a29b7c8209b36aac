/*
 * Collects events in the order they happen, stamped with the dispatcher's elapsed time, for later
 * queries by name or removal in bulk. SimLogSink feeds log records into the same list, so log
 * lines can be ordered against other events. The JSON helpers convert log values and errors to the
 * form stored in the fields.
 */
#include "sim/SimEvents.h"

#include <utility>

namespace sim {

void SimEventLog::record(std::string event, nlohmann::json fields) {
  events_.push_back(SimEvent{dispatcher_.elapsed(), std::move(event), std::move(fields)});
}

std::vector<SimEvent> SimEventLog::named(std::string_view event) const {
  std::vector<SimEvent> matching;
  for (const SimEvent& e : events_) {
    if (e.event == event) matching.push_back(e);
  }
  return matching;
}

// Returns the events and leaves the log empty, so successive calls give consecutive stretches.
std::vector<SimEvent> SimEventLog::take() { return std::exchange(events_, {}); }

void SimLogSink::write(const platform::LogRecord& record) {
  platform::CapturingLogSink::write(record);
  nlohmann::json args = nlohmann::json::array();
  for (const platform::LogValue& value : record.arguments) args.push_back(logValueJson(value));
  events_.record("log", {{"level", platform::logLevelName(record.level)},
                         {"subsystem", record.subsystem},
                         {"category", record.category},
                         {"format", record.format},
                         {"args", std::move(args)},
                         {"message", record.message}});
}

nlohmann::json logValueJson(const platform::LogValue& value) {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

// Whole numbers and fractions stay apart: 3 becomes an int64 and 3.0 a double. Other kinds, null
// included, reach the last line, where the JSON library throws.
platform::LogValue logValueFromJson(const nlohmann::json& json) {
  if (json.is_string()) return json.get<std::string>();
  if (json.is_boolean()) return json.get<bool>();
  if (json.is_number_integer()) return json.get<std::int64_t>();
  return json.get<double>();
}

nlohmann::json errorJson(const std::optional<platform::Error>& error) {
  if (!error) return nullptr;
  return {{"domain", error->domain}, {"code", error->code}};
}

nlohmann::json errorTextJson(const std::optional<platform::Error>& error) {
  if (!error) return nullptr;
  return error->localizedDescription;
}

}  // namespace sim
