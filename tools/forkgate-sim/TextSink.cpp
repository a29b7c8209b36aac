/*
 * Turns simulator events into readable text, with the time, level, category and message in columns
 * and any details indented below. render handles scenes itself and passes other events to lineOf,
 * which treats log records apart and looks the rest up by name in a table of renderers, falling
 * back to a plain listing of the fields. The renderers give a Line without colour codes, and
 * render alone adds those. Nothing is remembered from one event to the next, so events can be
 * rendered singly and in any order.
 */
#include "TextSink.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "sim/SimEvents.h"

namespace scenario {

namespace {

using Json = nlohmann::json;

enum class Tint { none, dim, red, green, yellow, cyan };

// What a renderer hands to render: the parts of the output, still unpadded. The tint is kept
// beside the message and not in it, so the same Line serves output with and without colour.
struct Line {
  Line(std::string level, std::string category, std::string message, Tint tint = Tint::none)
      : level(std::move(level)),
        category(std::move(category)),
        message(std::move(message)),
        tint(tint) {}

  std::string level;     // "debug", "info", "error", or "" for an event that is no log record
  std::string category;  // the log category, or the area of the event
  std::string message;
  Tint tint;
  std::vector<std::string> details;  // indented lines below, for file contents and dumps
};

// Gives only the opening sequence; render adds the reset after the text. The empty string for none
// lets callers append the result without a test.
const char* escape(Tint tint) {
  switch (tint) {
    case Tint::none:
      return "";
    case Tint::dim:
      return "\x1b[2m";
    case Tint::red:
      return "\x1b[31m";
    case Tint::green:
      return "\x1b[32m";
    case Tint::yellow:
      return "\x1b[33m";
    case Tint::cyan:
      return "\x1b[36m";
  }
  return "";
}

// Strings come out bare, without quotes or escapes; anything else becomes JSON on one line, so 443
// gives 443 and null gives null. The replace handler puts a substitute character for invalid
// UTF-8, where the default would throw.
std::string text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A missing key gives an empty string, but a key that holds null gives the word null; callers that
// must tell null apart test for it first.
std::string str(const Json& fields, const char* key) {
  return fields.contains(key) ? text(fields.at(key)) : std::string();
}

// Only a real boolean true counts: a missing key, null or the number 1 all read as false.
bool flag(const Json& fields, const char* key) {
  return fields.contains(key) && fields.at(key).is_boolean() && fields.at(key).get<bool>();
}

// A value in words: objects as "key value, key value" (a member that is an empty object as its
// key alone, positional members as their value), lists comma-separated.
std::string words(const Json& value) {
  // For example {"_0": "x", "a": 1, "b": {}, "c": {"d": 2}} gives "x, a 1, b, c (d 2)": _0 loses
  // its key, b has nothing but its key, and c is put in brackets to keep its members apart from
  // the outer ones.
  if (value.is_object()) {
    if (value.empty()) return "(empty)";
    std::string out;
    for (const auto& [key, member] : value.items()) {
      if (!out.empty()) out += ", ";
      if (member.is_object() && member.empty()) {
        out += key;
        continue;
      }
      if (!key.starts_with("_")) out += key + " ";
      out += member.is_object() ? "(" + words(member) + ")" : words(member);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.empty()) return "none";
    std::string out;
    for (const Json& element : value) {
      if (!out.empty()) out += ", ";
      // Brackets go round nested lists as well as objects here, so [[1, 2], 3] gives "(1, 2), 3"
      // and the inner commas cannot be taken for the outer ones.
      out += element.is_structured() ? "(" + words(element) + ")" : text(element);
    }
    return out;
  }
  return text(value);
}

// A map as "key -> value" pairs.
std::string mapping(const Json& value) {
  if (value.empty()) return "none";
  std::string out;
  for (const auto& [key, member] : value.items()) {
    if (!out.empty()) out += ", ";
    // The value goes through text, not words, so a nested object or list appears as compact JSON.
    out += key + " -> " + text(member);
  }
  return out;
}

std::string flowName(const Json& fields) { return "flow " + str(fields, "flow"); }

// An error as text, or as "domain code" for the errors that events carry as such.
std::string errorWords(const Json& error) {
  // Only these two members are shown; anything else in such an error is left out of the line.
  if (error.is_object() && error.contains("domain") && error.contains("code")) {
    return text(error.at("domain")) + " " + text(error.at("code"));
  }
  return words(error);
}

std::string withError(std::string message, const Json& fields, const char* failed) {
  // A missing error and a null one both mean success and leave the message as it is. With an error
  // of domain D and code 5, "filter started" and "with error" give "filter started with error: D
  // 5". errorTint makes the same test, so that wording and colour agree; change them together.
  if (fields.contains("error") && !fields.at("error").is_null()) {
    return message + " " + failed + ": " + errorWords(fields.at("error"));
  }
  return message;
}

Tint errorTint(const Json& fields) {
  return fields.contains("error") && !fields.at("error").is_null() ? Tint::red : Tint::none;
}

// One activity-log entry: decision, route actually taken and destination.
std::string activityEntry(const Json& entry) {
  std::string line = str(entry, "bundleId") + "  " + str(entry, "routingDecision");
  if (entry.contains("actualRoute")) line += " -> " + str(entry, "actualRoute");
  // The port is shown only along with an address, as it is joined to it by a colon.
  if (entry.contains("destinationIp")) {
    line += "  to " + str(entry, "destinationIp");
    if (entry.contains("destinationPort")) line += ":" + str(entry, "destinationPort");
  }
  if (entry.contains("protocolType")) line += " " + str(entry, "protocolType");
  if (entry.contains("sourceIp")) line += "  from " + str(entry, "sourceIp");
  // An entry without the isVpnConnected key reads as VPN down.
  line += flag(entry, "isVpnConnected") ? "  (VPN up)" : "  (VPN down)";
  return line;
}

std::vector<std::string> fileDetails(const std::string& content) {
  std::vector<std::string> lines;
  // Parsing without exceptions gives a discarded value for text that is not JSON. That text, and
  // JSON of a shape not handled below, such as an object without an entries list, is shown line by
  // line as it stands.
  const Json document = Json::parse(content, nullptr, false);
  if (!document.is_discarded() && document.is_object() && document.contains("entries") &&
      document.at("entries").is_array()) {
    for (const Json& entry : document.at("entries")) {
      lines.push_back(entry.is_object() ? activityEntry(entry) : text(entry));
    }
    if (lines.empty()) lines.push_back("(no entries)");
    return lines;
  }
  if (!document.is_discarded() && document.is_array()) {
    for (const Json& element : document) lines.push_back(words(element));
    if (lines.empty()) lines.push_back("(empty list)");
    return lines;
  }
  // A final newline does not add an empty line, but blank lines inside are kept: "a\nb\n" gives a
  // and b, while "a\n\nb" gives a, an empty line and b. Empty content gives no lines.
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::string verdictWords(const Json& fields) {
  const std::string verdict = str(fields, "verdict");
  if (verdict == "filterData") {
    return "watch outbound data (peek " + str(fields, "peekOutboundBytes") + " bytes" +
           (flag(fields, "filterInbound") ? ", inbound too" : "") + ")";
  }
  if (verdict == "data") {
    return "pass " + str(fields, "passBytes") + " bytes, peek " + str(fields, "peekBytes");
  }
  // Verdicts that carry no numbers, such as allow and drop, are shown by their own name.
  return verdict;
}

Tint verdictTint(const Json& fields) {
  const std::string verdict = str(fields, "verdict");
  if (verdict == "drop") return Tint::red;
  if (verdict == "allow") return Tint::green;
  // Yellow covers the verdicts that keep the flow under watch, and any name not tested above.
  return Tint::yellow;
}

using Renderer = std::function<Line(const Json&)>;

const std::map<std::string, Renderer, std::less<>>& renderers() {
  // Built on the first call and deliberately kept until the process ends, so no destructor runs at
  // exit while something may still render. The keys must match the recorded event names exactly;
  // an event without an entry still appears, through the fallback in lineOf.
  static const auto* const table = new std::map<std::string, Renderer, std::less<>>{
      {"filterSettings",
       [](const Json& f) {
         return Line{
             "", "filter",
             withError("settings: default action " + str(f, "defaultAction") + ", " +
                           std::to_string(f.value("rules", Json::array()).size()) + " rules",
                       f, "refused"),
             errorTint(f)};
       }},
      {"filterStarted",
       [](const Json& f) {
         return Line{"", "filter", withError("filter started", f, "with error"), errorTint(f)};
       }},
      {"filterStopped",
       [](const Json&) {
         return Line{"", "filter", "filter stopped"};
       }},
      {"proxySettings",
       [](const Json& f) {
         std::string rules;
         for (const Json& rule : f.value("rules", Json::array())) {
           if (!rules.empty()) rules += ", ";
           rules += str(rule, "protocol") + " " + str(rule, "direction");
           // A rule without a remote network, or with null there, ends after its direction;
           // otherwise the network and prefix follow, joined by a slash.
           if (rule.contains("remoteNetwork") && !rule.at("remoteNetwork").is_null()) {
             rules += " to " + str(rule, "remoteNetwork") + "/" + str(rule, "remotePrefix");
           }
         }
         return Line{"", "proxy",
                     withError("network settings: tunnel " + str(f, "remoteAddress") + ", rules " +
                                   (rules.empty() ? "none" : rules),
                               f, "refused"),
                     errorTint(f)};
       }},
      {"proxyStarted",
       [](const Json& f) {
         return Line{"", "proxy", withError("proxy started", f, "with error"), errorTint(f)};
       }},
      {"proxyStopped",
       [](const Json&) {
         return Line{"", "proxy", "proxy stopped"};
       }},
      {"sleepDone",
       [](const Json&) {
         return Line{"", "proxy", "proxy asleep"};
       }},
      {"proxyFlowAnswer",
       [](const Json& f) {
         return flag(f, "handled")
                    ? Line{"", "proxy", flowName(f) + ": taken over by the proxy", Tint::yellow}
                    : Line{"", "proxy", flowName(f) + ": declined, the system carries it"};
       }},
      {"newFlowVerdict",
       [](const Json& f) {
         return Line{"", "filter", flowName(f) + ": new flow, " + verdictWords(f), verdictTint(f)};
       }},
      {"dataVerdict",
       [](const Json& f) {
         return Line{"", "filter", flowName(f) + ": outbound data, " + verdictWords(f),
                     verdictTint(f)};
       }},
      {"flowOpened",
       [](const Json& f) {
         // value returns a new object, and binding it to a const reference keeps it alive until
         // the lambda returns. The default makes a missing error look like a null one, which means
         // the flow opened.
         const Json& error = f.value("error", Json());
         return error.is_null()
                    ? Line{"", "flow", flowName(f) + " opened"}
                    : Line{"", "flow", flowName(f) + " failed to open: " + errorWords(error),
                           Tint::red};
       }},
      {"flowClosed",
       [](const Json& f) {
         return Line{
             "", "flow",
             withError(flowName(f) + ": " + str(f, "side") + " side closed", f, "with error"),
             errorTint(f)};
       }},
      {"connectionCreated",
       [](const Json& f) {
         const Json& interface = f.value("requiredInterface", Json());
         return Line{
             "", "connection",
             flowName(f) + ": connection to " + str(f, "host") + ":" + str(f, "port") +
                 (interface.is_null() ? ", any interface" : " bound to " + text(interface))};
       }},
      {"connectionStarted",
       [](const Json& f) {
         return Line{"", "connection", flowName(f) + ": connection started"};
       }},
      {"connectionCancelled",
       [](const Json& f) {
         return Line{"", "connection", flowName(f) + ": connection cancelled"};
       }},
      {"sent",
       [](const Json& f) {
         return Line{"", "connection",
                     flowName(f) + ": " + str(f, "bytes") + " bytes sent to the remote" +
                         (flag(f, "complete") ? ", sending side finished" : ""),
                     Tint::dim};
       }},
      {"written",
       [](const Json& f) {
         return Line{"", "flow", flowName(f) + ": " + str(f, "bytes") + " bytes to the application",
                     Tint::dim};
       }},
      {"appMessageReply",
       [](const Json& f) {
         const Json& reply = f.value("text", Json());
         if (reply.is_null()) return Line{"", "host app", "reply: no data"};
         // The reply is itself text that may hold JSON: {"ok":true} is shown as "reply: ok true",
         // and text that does not parse is shown unchanged.
         const Json document = Json::parse(text(reply), nullptr, false);
         return Line{"", "host app",
                     "reply: " + (document.is_discarded() ? text(reply) : words(document))};
       }},
      {"file",
       [](const Json& f) {
         const Json& content = f.value("text", Json());
         // Null means there is no file to show; an empty file has an empty string instead and gets
         // its heading with no details.
         if (content.is_null()) return Line{"", "file", str(f, "path") + ": no such file"};
         Line line{"", "file", str(f, "path") + " (mode " + str(f, "mode") + "):"};
         line.details = fileDetails(text(content));
         return line;
       }},
      {"state",
       [](const Json& f) {
         Line line{"", "state", "state of the coordinator and the proxy:"};
         for (const char* part : {"coordinator", "proxy"}) {
           const Json& state = f.value(part, Json());
           if (state.is_null()) {
             line.details.push_back(std::string(part) + ": none");
             continue;
           }
           for (const auto& [key, value] : state.items()) {
             // Each detail names its part, since both parts share one event: a coordinator member
             // flows holding {"f1": "direct"} gives "coordinator flows: f1 -> direct".
             line.details.push_back(std::string(part) + " " + key + ": " +
                                    (value.is_object() ? mapping(value) : words(value)));
           }
         }
         return line;
       }},
      {"path",
       [](const Json& f) {
         return Line{"", "network", "path: " + words(f.value("interfaces", Json::array())),
                     Tint::yellow};
       }},
      {"error",
       [](const Json& f) {
         // An error without a step index is labelled setup; index 0 is a real step and gives "step
         // 0".
         const Json& step = f.value("step", Json());
         return Line{"error", "scenario",
                     (step.is_null() ? std::string("setup") : "step " + text(step)) + ": " +
                         str(f, "message"),
                     Tint::red};
       }},
  };
  return *table;
}

// The message of a log record, rendered again from its format and arguments when private values
// are to be shown.
std::string logMessage(const Json& f, bool showPrivate) {
  if (!showPrivate) return str(f, "message");
  std::vector<platform::LogValue> arguments;
  // at throws when the key is missing, so showing private values needs records that carry their
  // args, while the plain path above needs only the finished message.
  for (const Json& argument : f.at("args")) arguments.push_back(sim::logValueFromJson(argument));
  return platform::renderLogMessage(str(f, "format"), arguments,
                                    platform::PrivateStrings::shownMarked);
}

Line lineOf(const sim::SimEvent& event, bool showPrivate) {
  const Json& f = event.fields;
  if (event.event == "log") {
    const std::string level = str(f, "level");
    return Line{level, str(f, "category"), logMessage(f, showPrivate),
                level == "error"   ? Tint::red
                : level == "debug" ? Tint::dim
                                   : Tint::none};
  }
  const auto renderer = renderers().find(event.event);
  if (renderer != renderers().end()) return renderer->second(f);
  // The event's name stands in as the category and its fields are listed in words, so an event new
  // to this table is not lost.
  return Line{"", event.event, words(f)};
}

}  // namespace

std::string TextSink::render(const sim::SimEvent& event, Style style) {
  const bool colour = style.colour;
  char head[64];
  // Nine places and two spaces make 11 characters for times below 100000 seconds: 1.5 gives four
  // spaces, 1.500 and two spaces.
  std::snprintf(head, sizeof head, "%9.3f  ", event.t);
  // A scene stands apart: a blank line, then what happens next.
  if (event.event == "scene") {
    const std::string title = "== " + str(event.fields, "title");
    // The newline in front makes the blank line, as write has already ended the previous event's
    // line.
    return "\n" + std::string(head) + (colour ? "\x1b[1m" + title + "\x1b[0m" : title);
  }
  const Line line = lineOf(event, style.showPrivate);
  std::string out;
  if (colour) out += escape(Tint::dim);
  out += head;
  if (colour) out += "\x1b[0m";
  char columns[96];
  // The columns take 5 + 2 + 19 + 1 = 27 characters, which after the 11 of the time puts the
  // message at column 38. A longer category pushes the message to the right, and snprintf cuts the
  // columns to fit the buffer.
  std::snprintf(columns, sizeof columns, "%-5s  %-19s ", line.level.c_str(), line.category.c_str());
  // Cyan marks events that are not log records, which are known by their empty level.
  if (colour && line.level.empty()) out += escape(Tint::cyan);
  out += columns;
  // The reset comes before the tint, so that the cyan of the columns does not run on into a
  // message with no tint.
  if (colour) out += std::string("\x1b[0m") + escape(line.tint);
  out += line.message;
  if (colour) out += "\x1b[0m";
  // 38 is the width of the time and the columns together, so details line up under the message; it
  // has to change with either format.
  for (const std::string& detail : line.details) out += "\n" + std::string(38, ' ') + detail;
  return out;
}

void TextSink::write(const sim::SimEvent& event) {
  std::string out = render(event, style_);
  out += '\n';
  // The newline is already in the string, so the event and its details go out in one call. The
  // size is passed, so a null character in a message does not end the output early.
  std::fwrite(out.data(), 1, out.size(), out_);
}

}  // namespace scenario
