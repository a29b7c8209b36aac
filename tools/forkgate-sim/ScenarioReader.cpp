/*
 * Turns the JSON text of a scenario into a checked Scenario, or into one error line that names the
 * place at fault. readScenario drives the parse: its callback hands each element of the top-level
 * "steps" array to step(), which picks a reader from stepReaders(), and the rest of the document
 * goes to machine() afterwards. Both work through Value, which pairs a JSON node with its place
 * and throws Invalid at the first problem. ScenarioFormat says which keys an object takes; asking
 * for a key it does not list ends in a std::logic_error, which readScenario does not catch.
 */
#include "ScenarioReader.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "ScenarioFormat.h"

namespace scenario {

namespace {

using Json = nlohmann::json;

// Thrown inside the reader only; readScenario turns it into the error line.
struct Invalid {
  // The finished error text, place included; readScenario passes it on unchanged.
  std::string message;
};

// Deeper values than this in a provider configuration or a message are refused, so that no
// conversion of ours recurses without bound.
constexpr int kMaxNesting = 64;

// Dumping through JSON escapes quotes and control characters, so a key with a line break in it
// still gives an error on one line.
std::string jsonQuoted(std::string_view text) { return Json(std::string(text)).dump(); }

// "a", "b" and "c"
std::string quotedList(const std::vector<FormatKey>& keys) {
  std::string list;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // With three keys, i = 1 puts a comma before the second name and i = 2, the last, puts " or "
    // before the third. A single key gets no separator.
    if (i > 0) list += i + 1 == keys.size() ? " or " : ", ";
    list += jsonQuoted(keys[i].name);
  }
  return list;
}

bool takesKey(const FormatPlace& place, std::string_view key) {
  return std::any_of(place.keys.begin(), place.keys.end(),
                     [&](const FormatKey& known) { return known.name == key; });
}

// One JSON value and where it stands in the scenario, for the error lines: `step 3: "proxyFlow"`,
// `"processes"[2]`. An object of the format knows its place, and with it the keys it takes.
class Value {
 public:
  // Keeps a reference to the JSON node, not a copy, so the node must outlive the Value and every
  // Value made from it.
  Value(const Json& json, std::string where) : json_(json), where_(std::move(where)) {}

  const Json& json() const { return json_; }
  const std::string& where() const { return where_; }

  // An empty place stands for the top level, where the problem is reported alone. As the function
  // does not return, checks can end in it without a return value of their own.
  [[noreturn]] void fail(std::string_view problem) const {
    throw Invalid{where_.empty() ? std::string(problem) : where_ + " " + std::string(problem)};
  }

  // An object of the format at `placeName`: every key must be one the place takes, so that a
  // misspelt key is refused instead of being left out unseen.
  Value object(std::string_view placeName) const {
    if (!json_.is_object()) fail("must be an object");
    const FormatPlace& place = formatPlace(placeName);
    for (const auto& member : json_.items()) {
      if (takesKey(place, member.key())) continue;
      const std::string taken =
          place.keys.empty() ? "it takes no keys" : "it takes " + quotedList(place.keys);
      throw Invalid{(where_.empty() ? std::string("the scenario") : where_) +
                    " has the unknown key " + jsonQuoted(member.key()) + " (" + taken + ")"};
    }
    // The copy points at the same JSON node but knows its place, which turns on the key check in
    // has(). Callers must go on with the returned Value, since the one they called this on stays
    // without a place.
    Value shaped = *this;
    shaped.place_ = &place;
    return shaped;
  }
  // An object whose keys are the scenario's own (paths, directories).
  const Value& mapping() const {
    if (!json_.is_object()) fail("must be an object");
    return *this;
  }
  std::string text() const {
    if (!json_.is_string()) fail("must be text");
    return json_.get<std::string>();
  }
  std::string absolutePath() const {
    if (!json_.is_string()) fail("must be an absolute path");
    std::string path = json_.get<std::string>();
    // The test for empty text comes first because front() needs a character. A NUL is refused
    // since system calls would end the path there.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      fail("must be an absolute path");
    }
    return path;
  }
  bool flag() const {
    if (!json_.is_boolean()) fail("must be true or false");
    return json_.get<bool>();
  }
  // Accepts only numbers written as integers: 3.0 is a float to the parser and is refused, as is
  // an integer too large for 64 bits, which the parser also stores as a float.
  std::int64_t integer(std::int64_t lowest, std::int64_t highest) const {
    // The parser stores integers without a minus sign as unsigned, and is_number_integer() is true
    // for these too, so this branch has to come first. Otherwise 18446744073709551615 would be
    // read as a signed number.
    if (json_.is_number_unsigned()) {
      const auto value = json_.get<std::uint64_t>();
      // Comparing as unsigned keeps the cast below within range. The lower limit is not tested
      // here, which is right as long as callers pass a lowest of 0 or less, as all of them do.
      if (value <= static_cast<std::uint64_t>(highest)) return static_cast<std::int64_t>(value);
    } else if (json_.is_number_integer()) {
      const auto value = json_.get<std::int64_t>();
      if (value >= lowest && value <= highest) return value;
    }
    if (lowest == 0) fail("must be an integer from 0 to " + std::to_string(highest));
    fail("must be an integer from " + std::to_string(lowest) + " to " + std::to_string(highest));
  }
  std::size_t byteCount() const {
    return static_cast<std::size_t>(integer(0, static_cast<std::int64_t>(kMaxStepBytes)));
  }
  double seconds() const {
    // The type test must come first, because get<double>() throws a JSON exception on text or an
    // object.
    if (!json_.is_number() || !std::isfinite(json_.get<double>()) || json_.get<double>() < 0) {
      fail("must be a number of seconds, 0 or more");
    }
    return json_.get<double>();
  }
  std::optional<std::string> textOrNull() const {
    if (json_.is_null()) return std::nullopt;
    if (!json_.is_string()) fail("must be text or null");
    return json_.get<std::string>();
  }
  // Calls `each` with every element of an array.
  void forEach(const std::function<void(const Value&)>& each) const {
    if (!json_.is_array()) fail("must be an array");
    for (std::size_t i = 0; i < json_.size(); ++i) {
      // The index joins the place, so the third element of "processes" is reported as
      // "processes"[2].
      each(Value(json_[i], where_ + "[" + std::to_string(i) + "]"));
    }
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> list;
    forEach([&](const Value& element) { list.push_back(element.text()); });
    return list;
  }
  std::vector<std::optional<std::string>> textsOrNulls() const {
    std::vector<std::optional<std::string>> list;
    forEach([&](const Value& element) { list.push_back(element.textOrNull()); });
    return list;
  }

  // Members of an object: `has`, and the member for a key, which must be there.
  bool has(std::string_view key) const {
    // A key the format does not list for the place would be refused before it is read.
    if (place_ && !takesKey(*place_, key)) {
      // A mismatch between the reader's code and the format table shows up here as soon as the
      // step or object is read, even if the scenario does not use the key.
      throw std::logic_error("the format has no key " + std::string(key) + " in " +
                             std::string(place_->name));
    }
    // Tells only whether the key is there; a key whose value is null counts as present.
    return json_.contains(key);
  }
  Value operator[](std::string_view key) const {
    // The member's place extends this one: "id" in a flow at step 3 becomes step 3: "proxyFlow":
    // "id". The new Value has no place in the format until object() is called on it.
    if (!has(key)) fail("needs " + jsonQuoted(key));
    return Value(json_.at(std::string(key)),
                 where_.empty() ? jsonQuoted(key) : where_ + ": " + jsonQuoted(key));
  }
  std::optional<Value> optional(std::string_view key) const {
    // Only an absent key gives nullopt. A null comes back as a Value, and the caller's next check
    // decides whether null is allowed.
    if (!has(key)) return std::nullopt;
    return (*this)[key];
  }

 private:
  const Json& json_;
  std::string where_;
  // Null for values outside the format's own objects, such as mappings and configuration entries,
  // where any key may be asked for.
  const FormatPlace* place_ = nullptr;
};

// Recurses at most `levels` deep, whatever the value's depth.
bool nestedDeeperThan(const Json& json, int levels) {
  if (!json.is_structured()) return false;
  // Counts arrays and objects only, and an empty one counts too. With levels = 1, [1] passes,
  // while the inner array of [[1]] arrives here with 0 left and is too deep; so 64 levels are
  // accepted and the 65th is refused.
  if (levels == 0) return true;
  for (const Json& child : json) {
    if (nestedDeeperThan(child, levels - 1)) return true;
  }
  return false;
}

// Must run before any function that recurses over the same value, here plistValue() and dump().
void checkNesting(const Value& value) {
  if (nestedDeeperThan(value.json(), kMaxNesting)) {
    value.fail("is nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
}

// Recurses once per level of nesting, so the caller has to run checkNesting() first. Going through
// Value keeps the place of each entry for the error line.
platform::PlistValue plistValue(const Value& value) {
  const Json& json = value.json();
  switch (json.type()) {
    case Json::value_t::string:
      return json.get<std::string>();
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      // Any signed 64-bit number passes; this call is there to refuse unsigned values above
      // 9223372036854775807.
      return value.integer(std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::array: {
      platform::PlistArray array;
      value.forEach([&](const Value& element) { array.push_back(plistValue(element)); });
      return array;
    }
    case Json::value_t::object: {
      platform::PlistDictionary dictionary;
      for (const auto& [key, member] : json.items()) {
        dictionary.emplace(key, plistValue(value[key]));
      }
      return dictionary;
    }
    default:
      value.fail(
          "must be text, a number, a flag, an array or an object (property lists hold no "
          "null)");
  }
}

std::uint32_t octalMode(const Value& value) {
  const std::string text = value.text();
  std::uint32_t mode = 0;
  // Four digits at most, so the mode stays within 07777 and the sum below cannot overflow.
  if (text.empty() || text.size() > 4) value.fail("must be octal text such as \"644\"");
  for (char digit : text) {
    if (digit < '0' || digit > '7') value.fail("must be octal text such as \"644\"");
    // For "644" the mode goes 6, then 6 * 8 + 4 = 52, then 52 * 8 + 4 = 420, which is 0644.
    mode = mode * 8 + static_cast<std::uint32_t>(digit - '0');
  }
  return mode;
}

FileOwner fileOwner(const Value& value) {
  const std::string owner = value.text();
  if (owner == "host") return FileOwner::host;
  if (owner == "root") return FileOwner::root;
  if (owner == "other") return FileOwner::other;
  value.fail("must be \"host\", \"root\" or \"other\"");
}

// Either plain text or {text, mode?, owner?}.
FileContent fileContent(const Value& value) {
  // Plain text keeps the defaults of FileContent: mode 0644 and the host's user as owner.
  if (value.json().is_string()) return FileContent{value.text()};
  if (!value.json().is_object()) value.fail("must be text or an object with \"text\"");
  const Value file = value.object("files{}");
  FileContent content{file["text"].text()};
  if (auto mode = file.optional("mode")) content.mode = octalMode(*mode);
  if (auto owner = file.optional("owner")) content.owner = fileOwner(*owner);
  return content;
}

std::int32_t pidOf(const Value& value) {
  return static_cast<std::int32_t>(value.integer(0, std::numeric_limits<std::int32_t>::max()));
}

// Empty text gives empty bytes, which is a given token and differs from null.
platform::Data hexBytes(const Value& value) {
  const std::string text = value.text();
  auto nibble = [&](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    value.fail("must be hex text (an even number of hex digits) or null");
  };
  // The loop below reads two digits at a time, so an odd length would make text[i + 1] run past
  // the last digit.
  if (text.size() % 2 != 0) value.fail("must be hex text (an even number of hex digits) or null");
  platform::Data bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // The first digit is the high half: "a5" becomes 10 << 4 | 5, which is 165.
    bytes.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return bytes;
}

// Expects a step that has been through object(), in a place that lists both "pid" and
// "auditToken"; has() throws a logic_error otherwise.
AuditTokenSpec auditToken(const Value& step) {
  if (step.has("pid") && step.has("auditToken"))
    step.fail("takes \"pid\" or \"auditToken\", not both");
  if (auto pid = step.optional("pid")) return TokenOfPid{pidOf(*pid)};
  if (auto token = step.optional("auditToken")) {
    // An explicit null means the same as leaving out both keys.
    if (token->json().is_null()) return NoToken{};
    return hexBytes(*token);
  }
  return NoToken{};
}

EndpointSpec endpoint(const Value& step) {
  if (auto kind = step.optional("endpoint")) {
    if (step.has("host") || step.has("port")) {
      step.fail("takes \"host\" and \"port\" or \"endpoint\", not both");
    }
    // A value that is not text also compares unequal to "other", so no separate type check is
    // needed.
    if (kind->json() != "other") kind->fail("must be \"other\"");
    return OtherEndpoint{};
  }
  // One of the two is enough to ask for a host endpoint; the lookup of the missing one then fails
  // with needs "port" or needs "host".
  if (step.has("host") || step.has("port"))
    return HostEndpoint{step["host"].text(), step["port"].text()};
  return NoEndpoint{};
}

// Checks only that the id is text, not that an earlier step made a flow of that name.
std::string flowId(const Value& step) { return step["flow"].text(); }

platform::NWConnectionStateKind connectionState(const Value& value) {
  using Kind = platform::NWConnectionStateKind;
  // The kind setup is left out on purpose of the accepted words, so a step naming it fails like
  // any unknown state.
  static const std::map<std::string, Kind> states = {{"preparing", Kind::preparing},
                                                     {"ready", Kind::ready},
                                                     {"waiting", Kind::waiting},
                                                     {"failed", Kind::failed},
                                                     {"cancelled", Kind::cancelled}};
  const auto state = states.find(value.text());
  if (state == states.end()) {
    value.fail("must be \"preparing\", \"ready\", \"waiting\", \"failed\" or \"cancelled\"");
  }
  return state->second;
}

// Limited to 32 bits, which a long can hold on every platform.
long stopReason(const Value& step) {
  return static_cast<long>(step["reason"].integer(std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

using StepReader = std::function<Step(const Value&)>;

// Maps each action to the function that converts its argument. A new action needs an entry here, a
// type in the Step variant, its key under "steps[]" in the format and, if its argument is an
// object, a place of its own there. Each reader gets the bare argument and has to call object()
// itself.
const std::map<std::string, StepReader, std::less<>>& stepReaders() {
  // Built on the first call and kept until the process ends, so no destructor for the map runs at
  // exit.
  static const auto* const readers = new std::map<std::string, StepReader, std::less<>>{
      {"startFilter",
       [](const Value& step) -> Step {
         const Value v = step.object("startFilter");
         return StartFilter{v.has("error") ? std::optional(v["error"].text()) : std::nullopt};
       }},
      {"stopFilter",
       [](const Value& v) -> Step { return StopFilter{stopReason(v.object("stopFilter"))}; }},
      {"startProxy",
       [](const Value& v) -> Step {
         // The result is not needed, but the call refuses an argument that is no object or has any
         // key.
         static_cast<void>(v.object("startProxy"));
         return StartProxy{};
       }},
      {"stopProxy",
       [](const Value& v) -> Step { return StopProxy{stopReason(v.object("stopProxy"))}; }},
      {"sleep",
       [](const Value& v) -> Step {
         static_cast<void>(v.object("sleep"));
         return Sleep{};
       }},
      {"wake",
       [](const Value& v) -> Step {
         static_cast<void>(v.object("wake"));
         return Wake{};
       }},
      {"settingsResults", [](const Value& v) -> Step { return SettingsResults{v.textsOrNulls()}; }},
      {"path", [](const Value& v) -> Step { return ReportPath{v.texts()}; }},
      {"writeFile",
       [](const Value& step) -> Step {
         const Value v = step.object("writeFile");
         FileContent content{v["text"].text()};
         if (auto mode = v.optional("mode")) content.mode = octalMode(*mode);
         if (auto owner = v.optional("owner")) content.owner = fileOwner(*owner);
         return WriteFile{v["path"].absolutePath(), std::move(content)};
       }},
      {"symlink",
       [](const Value& step) -> Step {
         const Value v = step.object("symlink");
         // The target may be any text, a relative path included; only the link's own path must be
         // absolute.
         return Symlink{v["path"].absolutePath(), v["target"].text()};
       }},
      {"removeFile", [](const Value& v) -> Step { return RemoveFile{v.absolutePath()}; }},
      {"notify", [](const Value& v) -> Step { return Notify{v.text()}; }},
      {"proxyFlow",
       [](const Value& step) -> Step {
         const Value v = step.object("proxyFlow");
         ProxyFlow flow;
         flow.id = v["id"].text();
         if (auto protocol = v.optional("protocol")) {
           const std::string name = protocol->text();
           if (name != "tcp" && name != "udp") protocol->fail("must be \"tcp\" or \"udp\"");
           flow.protocol = name == "tcp" ? FlowProtocol::tcp : FlowProtocol::udp;
         }
         if (auto signing = v.optional("signingIdentifier"))
           flow.signingIdentifier = signing->text();
         flow.auditToken = auditToken(v);
         flow.endpoint = endpoint(v);
         if (auto openError = v.optional("openError")) flow.openError = openError->text();
         return flow;
       }},
      {"filterFlow",
       [](const Value& step) -> Step {
         const Value v = step.object("filterFlow");
         FilterFlow flow;
         flow.id = v["id"].text();
         flow.auditToken = auditToken(v);
         if (auto socket = v.optional("socket")) flow.socket = socket->flag();
         if (auto type = v.optional("socketType")) {
           flow.socketType = static_cast<int>(type->integer(0, std::numeric_limits<int>::max()));
         }
         flow.endpoint = endpoint(v);
         return flow;
       }},
      {"outboundData",
       [](const Value& step) -> Step {
         const Value v = step.object("outboundData");
         return OutboundData{flowId(v),
                             static_cast<std::uint64_t>(
                                 v["offset"].integer(0, std::numeric_limits<std::int64_t>::max())),
                             v["bytes"].byteCount()};
       }},
      {"connection",
       [](const Value& step) -> Step {
         const Value v = step.object("connection");
         return ConnectionState{flowId(v), connectionState(v["state"]),
                                v.has("error") ? std::optional(v["error"].text()) : std::nullopt};
       }},
      {"appSend",
       [](const Value& step) -> Step {
         const Value v = step.object("appSend");
         return AppSend{flowId(v), v["bytes"].byteCount()};
       }},
      {"appClose", [](const Value& v) -> Step { return AppClose{flowId(v.object("appClose"))}; }},
      {"appReadError",
       [](const Value& step) -> Step {
         const Value v = step.object("appReadError");
         return AppReadError{flowId(v), v["error"].text()};
       }},
      {"remoteSend",
       [](const Value& step) -> Step {
         const Value v = step.object("remoteSend");
         return RemoteSend{flowId(v), v["bytes"].byteCount(), v["complete"].flag()};
       }},
      {"remoteClose",
       [](const Value& v) -> Step { return RemoteClose{flowId(v.object("remoteClose"))}; }},
      {"remoteError",
       [](const Value& step) -> Step {
         const Value v = step.object("remoteError");
         return RemoteError{flowId(v), v["error"].text()};
       }},
      {"appMessage",
       [](const Value& step) -> Step {
         const Value v = step.object("appMessage");
         if (v.has("json") && v.has("text")) v.fail("takes \"json\" or \"text\", not both");
         if (auto json = v.optional("json")) {
           // Comes before dump(), which recurses into nested values.
           checkNesting(*json);
           // The message is written anew, without spaces and with sorted keys, so its bytes can
           // differ from those in the scenario. To send exact bytes, "text" is the key to use.
           return AppMessage{json->json().dump()};
         }
         if (!v.has("text")) v.fail("needs \"json\" or \"text\"");
         return AppMessage{v["text"].text()};
       }},
      {"advance", [](const Value& v) -> Step { return Advance{v.seconds()}; }},
      {"dumpFile", [](const Value& v) -> Step { return DumpFile{v.absolutePath()}; }},
      {"dumpState",
       [](const Value& v) -> Step {
         static_cast<void>(v.object("dumpState"));
         return DumpState{};
       }},
      {"scene", [](const Value& v) -> Step { return Scene{v.text()}; }},
  };
  return *readers;
}

// Reads one element of "steps". The index counts from 0 and appears in each error of this step, so
// the first one is "step 0:".
Step step(const Json& json, std::size_t index) {
  const std::string where = "step " + std::to_string(index) + ":";
  if (!json.is_object()) throw Invalid{where + " must be an object with one key, the action"};
  if (json.size() != 1) {
    throw Invalid{where + " must have exactly one key, the action; it has " +
                  std::to_string(json.size())};
  }
  // The one member, looked up through the object itself: a key bound through items() would
  // outlive the iteration proxy that holds it.
  const auto member = json.begin();
  const std::string& action = member.key();
  const Json& argument = member.value();
  const auto reader = stepReaders().find(action);
  if (reader == stepReaders().end()) {
    // The names listed come from the format table, not from the map of readers.
    throw Invalid{where + " unknown step " + jsonQuoted(action) + " (the steps are " +
                  quotedList(formatPlace("steps[]").keys) + ")"};
  }
  return reader->second(Value(argument, where + " " + jsonQuoted(action)));
}

platform::NWInterfaceType interfaceType(const Value& value) {
  using Type = platform::NWInterfaceType;
  const std::string name = value.text();
  // Takes the accepted words from the platform's own names for the types, so only the error text
  // below spells them out.
  for (Type type : {Type::wifi, Type::wiredEthernet, Type::cellular, Type::loopback, Type::other}) {
    if (name == platform::interfaceTypeName(type)) return type;
  }
  value.fail("must be \"wifi\", \"wiredEthernet\", \"cellular\", \"loopback\" or \"other\"");
}

// Reads everything but the steps, which have been converted by then. Keys are handled in the fixed
// order below, so with several problems the first in this order is the one reported. An absent key
// leaves the default of Machine.
Machine machine(const Value& scenarioValue) {
  const Value top = scenarioValue.object("scenario");
  Machine machine;
  // The description is checked to be text and then dropped; nothing later uses it.
  if (auto description = top.optional("description")) static_cast<void>(description->text());
  if (auto processes = top.optional("processes")) {
    processes->forEach([&](const Value& element) {
      const Value entry = element.object("processes[]");
      Process process;
      process.pid = pidOf(entry["pid"]);
      process.ppid = pidOf(entry["ppid"]);
      process.euid = static_cast<std::uint32_t>(
          entry["euid"].integer(0, std::numeric_limits<std::uint32_t>::max()));
      if (auto path = entry.optional("path")) process.path = path->text();
      machine.processes.push_back(std::move(process));
    });
  }
  if (auto bundles = top.optional("bundles")) {
    // Without this check items() would also walk an array, with indexes as keys, and a null would
    // pass as an empty object. Members come in key order, not in the order of the scenario.
    bundles->mapping();
    for (const auto& [directory, identifier] : bundles->json().items()) {
      machine.bundles.emplace_back(directory, (*bundles)[directory].textOrNull());
    }
  }
  if (auto interfaces = top.optional("interfaces")) {
    interfaces->forEach([&](const Value& element) {
      const Value entry = element.object("interfaces[]");
      machine.interfaces.push_back(Interface{entry["name"].text(), interfaceType(entry["type"]),
                                             entry["addresses"].texts()});
    });
  }
  // An empty array sets an initial path without interfaces, which differs from no initial path at
  // all.
  if (auto path = top.optional("path")) machine.initialPath = path->texts();
  if (auto configurations = top.optional("vpnConfigurations")) {
    machine.vpnConfigurations = configurations->textsOrNulls();
  }
  if (auto error = top.optional("vpnConfigurationsError")) {
    machine.vpnConfigurationsError = error->text();
  }
  if (auto configuration = top.optional("providerConfiguration")) {
    // A null is treated like a missing key.
    if (!configuration->json().is_null()) {
      // The two checks prepare the conversion: an object is sure to become a PlistDictionary,
      // which std::get relies on, and the depth limit bounds the recursion of plistValue().
      configuration->mapping();
      checkNesting(*configuration);
      machine.providerConfiguration =
          std::get<platform::PlistDictionary>(plistValue(*configuration).value);
    }
  }
  if (auto container = top.optional("groupContainer")) machine.groupContainer = container->flag();
  if (auto files = top.optional("files")) {
    files->mapping();
    for (const auto& [path, content] : files->json().items()) {
      const Value file = (*files)[path];
      // The path is a key and not a value, so it is wrapped in a temporary Value just to run the
      // check and name the place. The temporary JSON lives until the end of this statement, which
      // is long enough.
      Value(Json(path), file.where()).absolutePath();
      machine.files.emplace_back(path, fileContent(file));
    }
  }
  if (auto hostUser = top.optional("hostUser")) {
    machine.hostUser =
        static_cast<std::uint32_t>(hostUser->integer(0, std::numeric_limits<std::uint32_t>::max()));
  }
  return machine;
}

}  // namespace

ReadResult readScenario(std::string_view jsonText) {
  // Each step is converted as soon as the parser has it and then dropped from the document, so
  // that a scenario of a hundred thousand steps is never held twice.
  using Event = Json::parse_event_t;
  std::vector<Step> steps;
  std::string topLevelKey;
  bool inStepsArray = false;
  // Runs in the middle of the parse. An Invalid thrown by step() leaves Json::parse and reaches
  // the outer catch, so a bad step is reported before any problem in the machine part or a syntax
  // error further on.
  const Json::parser_callback_t takeSteps = [&](int depth, Event event, Json& parsed) {
    if (depth == 1 && event == Event::key) {
      topLevelKey = parsed.get<std::string>();
      inStepsArray = false;
      if (topLevelKey == "steps") steps.clear();  // the last "steps" counts, as for any key
      return true;
    }
    // Depth 1 is a member of the top-level object. A "steps" key deeper down, or one whose value
    // is no array, does not switch the conversion on.
    if (depth == 1 && topLevelKey == "steps" && event == Event::array_start) inStepsArray = true;
    if (depth != 2 || !inStepsArray) return true;
    // Start events come before the element has its content, so only completed elements go on.
    // Plain values and arrays are passed along too, so that step() can refuse them.
    if (event != Event::object_end && event != Event::array_end && event != Event::value) {
      return true;
    }
    steps.push_back(step(parsed, steps.size()));
    // Returning false removes the element from the document, so "steps" ends up as an empty array
    // there.
    return false;
  };
  try {
    Json json;
    try {
      json = Json::parse(jsonText, takeSteps);
    } catch (const Json::exception& error) {
      // A syntax error, or a number too large for any JSON number type. nlohmann prefixes its
      // messages with "[json.exception.parse_error.101] " and the like.
      std::string message = error.what();
      if (const auto end = message.find("] ");
          message.starts_with("[json.") && end != std::string::npos) {
        message.erase(0, end + 2);
      }
      return ReadResult::invalid("the scenario is not JSON: " + message);
    }
    if (!json.is_object()) throw Invalid{"the scenario must be a JSON object"};
    Scenario scenario;
    scenario.machine = machine(Value(json, ""));
    if (!json.contains("steps")) throw Invalid{"\"steps\" is missing"};
    // Only the type can be checked here, since the elements are gone from the document; an empty
    // list of steps is valid.
    if (!json.at("steps").is_array()) throw Invalid{"\"steps\" must be an array"};
    scenario.steps = std::move(steps);
    return ReadResult::valid(std::move(scenario));
  } catch (const Invalid& invalid) {
    return ReadResult::invalid(invalid.message);
  }
}

}  // namespace scenario
