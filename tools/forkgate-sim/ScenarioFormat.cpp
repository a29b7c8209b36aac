/*
 * Holds the scenario format as one constant table: each kind of object, the keys it takes and the
 * words that describe their types. scenarioFormat() hands out the whole table and formatPlace()
 * finds one entry by name. The reader uses the key names to refuse unknown keys and to list the
 * known ones in its errors, but it does not look at the type words. A changed type therefore needs
 * a change both here and in the reader's own checks.
 */
#include "ScenarioFormat.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace scenario {

namespace {

// The types as the reference page words them.
constexpr std::string_view kText = "text";
constexpr std::string_view kPath = "absolute path";
constexpr std::string_view kFlowId = "text (a flow's id)";
// The reader also sets an upper limit, the largest signed 32-bit number, 2147483647.
constexpr std::string_view kPid = "integer, 0 or more";
// The limit is written out as text here, while the reader checks against kMaxStepBytes; the two
// have to be changed together.
constexpr std::string_view kByteCount = "integer, 0 to 268435456";
constexpr std::string_view kReason = "integer (32 bits)";
constexpr std::string_view kEmpty = "object, no keys";
// The reader wants an even number of digits, two for each byte, in either case.
constexpr std::string_view kAuditToken = "hex text or null";
// One to four digits from 0 to 7, so at most 7777.
constexpr std::string_view kMode = "octal text";
constexpr std::string_view kOwner = "\"host\", \"root\" or \"other\"";

// An action whose argument is an object needs two entries: its key under "steps[]" and a place of
// the same name. That holds even for one without keys, such as "wake", since the reader looks up
// the place before it can refuse a key. The views point at string literals and stay valid for the
// whole run.
const std::vector<FormatPlace> places = {
    {"scenario",
     {{"description", kText},
      {"processes", "array of processes"},
      {"bundles", "object: directory -> text or null"},
      {"interfaces", "array of interfaces"},
      {"path", "array of text"},
      {"vpnConfigurations", "array of text or null"},
      {"vpnConfigurationsError", kText},
      {"providerConfiguration", "object or null"},
      {"groupContainer", "flag"},
      {"files", "object: absolute path -> text or file"},
      {"hostUser", "integer, 0 to 4294967295"},
      {"steps", "array of steps"}}},
    {"processes[]",
     {{"pid", kPid}, {"ppid", kPid}, {"euid", "integer, 0 to 4294967295"}, {"path", kText}}},
    {"interfaces[]",
     {{"name", kText},
      {"type", "\"wifi\", \"wiredEthernet\", \"cellular\", \"loopback\" or \"other\""},
      {"addresses", "array of text"}}},
    {"files{}", {{"text", kText}, {"mode", kMode}, {"owner", kOwner}}},
    {"steps[]",
     {{"startFilter", "object"},
      {"stopFilter", "object"},
      {"startProxy", kEmpty},
      {"stopProxy", "object"},
      {"sleep", kEmpty},
      {"wake", kEmpty},
      {"settingsResults", "array of text or null"},
      {"path", "array of text"},
      {"writeFile", "object"},
      {"symlink", "object"},
      {"removeFile", kPath},
      {"notify", kText},
      {"proxyFlow", "object"},
      {"filterFlow", "object"},
      {"outboundData", "object"},
      {"connection", "object"},
      {"appSend", "object"},
      {"appClose", "object"},
      {"appReadError", "object"},
      {"remoteSend", "object"},
      {"remoteClose", "object"},
      {"remoteError", "object"},
      {"appMessage", "object"},
      {"advance", "number of seconds, 0 or more"},
      {"dumpFile", kPath},
      {"dumpState", kEmpty},
      {"scene", kText}}},
    {"startFilter", {{"error", kText}}},
    {"stopFilter", {{"reason", kReason}}},
    {"startProxy", {}},
    {"stopProxy", {{"reason", kReason}}},
    {"sleep", {}},
    {"wake", {}},
    {"writeFile", {{"path", kPath}, {"text", kText}, {"mode", kMode}, {"owner", kOwner}}},
    {"symlink", {{"path", kPath}, {"target", kText}}},
    {"proxyFlow",
     {{"id", kText},
      {"protocol", "\"tcp\" or \"udp\""},
      {"signingIdentifier", kText},
      {"pid", kPid},
      {"auditToken", kAuditToken},
      {"host", kText},
      {"port", kText},
      {"endpoint", "\"other\""},
      {"openError", kText}}},
    {"filterFlow",
     {{"id", kText},
      {"pid", kPid},
      {"auditToken", kAuditToken},
      {"socket", "flag"},
      {"socketType", "integer, 0 or more"},
      {"host", kText},
      {"port", kText},
      {"endpoint", "\"other\""}}},
    {"outboundData", {{"flow", kFlowId}, {"offset", "integer, 0 or more"}, {"bytes", kByteCount}}},
    {"connection",
     {{"flow", kFlowId},
      {"state", "\"preparing\", \"ready\", \"waiting\", \"failed\" or \"cancelled\""},
      {"error", kText}}},
    {"appSend", {{"flow", kFlowId}, {"bytes", kByteCount}}},
    {"appClose", {{"flow", kFlowId}}},
    {"appReadError", {{"flow", kFlowId}, {"error", kText}}},
    {"remoteSend", {{"flow", kFlowId}, {"bytes", kByteCount}, {"complete", "flag"}}},
    {"remoteClose", {{"flow", kFlowId}}},
    {"remoteError", {{"flow", kFlowId}, {"error", kText}}},
    {"appMessage", {{"json", "any JSON value"}, {"text", kText}}},
    {"dumpState", {}},
};

}  // namespace

const std::vector<FormatPlace>& scenarioFormat() { return places; }

// Searches the table from the front and compares the full name. The result refers into the
// constant table, so callers may keep its address, as the reader's Value does.
const FormatPlace& formatPlace(std::string_view name) {
  const auto found = std::find_if(places.begin(), places.end(),
                                  [&](const FormatPlace& place) { return place.name == name; });
  // Only a name written wrongly in the program gets here, not bad scenario input, hence a
  // logic_error rather than an error line for the user.
  if (found == places.end())
    throw std::logic_error("no place " + std::string(name) + " in the format");
  return *found;
}

}  // namespace scenario
