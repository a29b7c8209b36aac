/*
 * Pins the exact text that TextSink::render and JsonLinesSink::line give for single events. Each
 * check builds a sim::SimEvent through event(), renders it without any output stream and compares
 * the whole line, spaces included. The table at the end feeds the one parameterised test with
 * cases under default options, while separate tests cover showPrivate, colour and the JSON form.
 * The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "EventSink.h"
#include "TextSink.h"

namespace scenario {
namespace {

// Takes the fields as JSON text so that a case reads like the event it stands for. Malformed text
// makes parse throw instead of giving an event with empty fields.
sim::SimEvent event(double t, const char* name, const char* fields) {
  return sim::SimEvent{t, name, nlohmann::json::parse(fields)};
}

// One row of the table: the name becomes the end of the test's name, so it must be unique and hold
// only letters, digits or underscores. The text is the full expected output, without a final
// newline.
struct RenderCase {
  const char* name;
  sim::SimEvent event;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RenderCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class TextSinkTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(TextSinkTest, RendersOneReadableLinePerEvent) {
  const RenderCase& c = GetParam();
  EXPECT_EQ(TextSink::render(c.event, {}), c.text);
}

// The what-if view: the private values of a log line shown and marked, the public ones as they
// are, the other events unchanged.
TEST(TextSinkPrivateValuesTest, ShowsPrivateValuesMarkedOnlyWhenAskedTo) {
  // The arguments fill the placeholders in order: "443" and "50" land on the two plain %s, which
  // are private, while the %{public}s values and the %ld number are public.
  const sim::SimEvent log = event(0, "log",
                                  R"({"level":"info","category":"TransparentProxy",
                "format":"BLOCK (filter-enforced): %{public}s TCP -> %{public}s:%s delay=%sms n=%ld",
                "args":["com.example.app","93.184.216.34","443","50",3],
                "message":"BLOCK (filter-enforced): com.example.app TCP -> 93.184.216.34:<private> delay=<private>ms n=3"})");
  // With default options the private values stay hidden, as in the event's "message".
  EXPECT_EQ(TextSink::render(log, {}),
            "    0.000  info   TransparentProxy    BLOCK (filter-enforced): com.example.app TCP -> "
            "93.184.216.34:<private> delay=<private>ms n=3");
  // The third and fourth arguments now show as <private:443> and <private:50>; n=3 stays unmarked.
  EXPECT_EQ(TextSink::render(log, {.showPrivate = true}),
            "    0.000  info   TransparentProxy    BLOCK (filter-enforced): com.example.app TCP -> "
            "93.184.216.34:<private:443> delay=<private:50>ms n=3");
  const sim::SimEvent drop = event(0, "newFlowVerdict", R"({"flow":"g","verdict":"drop"})");
  // Compares two renderings with each other, so this holds whatever the wording of a verdict is.
  EXPECT_EQ(TextSink::render(drop, {.showPrivate = true}), TextSink::render(drop, {}));
}

// The expected lines share fixed columns: the time right-aligned in nine characters with three
// decimals, two spaces, seven for the level (blank if there is none), twenty for the source, then
// the message.
INSTANTIATE_TEST_SUITE_P(
    Events, TextSinkTest,
    ::testing::Values(
        RenderCase{"LogLineAsTheLogShowsIt",
                   event(1.25, "log",
                         R"({"level":"info","category":"TransparentProxy","format":"x %s",
                             "args":["secret"],"message":"x <private>"})"),
                   "    1.250  info   TransparentProxy    x <private>"},
        // A scene stands apart as a heading; a path change is a line of its own.
        RenderCase{"Scene", event(10800, "scene", R"({"title":"11:00  The VPN drops"})"),
                   "\n10800.000  == 11:00  The VPN drops"},
        RenderCase{"Path", event(10800, "path", R"({"interfaces":["en0"]})"),
                   "10800.000         network             path: en0"},
        RenderCase{"EmptyPath", event(0, "path", R"({"interfaces":[]})"),
                   "    0.000         network             path: none"},
        RenderCase{"DropVerdict", event(0, "newFlowVerdict", R"({"flow":"g","verdict":"drop"})"),
                   "    0.000         filter              flow g: new flow, drop"},
        RenderCase{"WatchVerdict",
                   event(0, "newFlowVerdict",
                         R"({"flow":"g","verdict":"filterData","filterInbound":false,
                             "peekInboundBytes":0,"filterOutbound":true,"peekOutboundBytes":1})"),
                   "    0.000         filter              flow g: new flow, watch outbound data "
                   "(peek 1 bytes)"},
        RenderCase{"TakenOver", event(0, "proxyFlowAnswer", R"({"flow":"m","handled":true})"),
                   "    0.000         proxy               flow m: taken over by the proxy"},
        RenderCase{
            "BoundConnection",
            event(0.05, "connectionCreated",
                  R"({"flow":"m","host":"17.42.251.41","port":993,"requiredInterface":"en0"})"),
            "    0.050         connection          flow m: connection to 17.42.251.41:993 "
            "bound to en0"},
        RenderCase{
            "ResetClose",
            event(
                0, "flowClosed",
                R"({"flow":"m","side":"read","error":{"domain":"NEAppProxyErrorDomain","code":2}})"),
            "    0.000         flow                flow m: read side closed with error: "
            "NEAppProxyErrorDomain 2"},
        RenderCase{"ReplyInWords",
                   event(0, "appMessageReply", R"({"text":"{\"isActive\":true,\"ruleCount\":2}"})"),
                   "    0.000         host app            reply: isActive true, ruleCount 2"},
        RenderCase{"ReplyWithoutData", event(0, "appMessageReply", R"({"text":null})"),
                   "    0.000         host app            reply: no data"},
        RenderCase{
            "ActivityLogEntriesOnTheirOwnLines",
            event(
                2, "file",
                R"({"path":"/tmp/log.json","mode":"644","text":"{\"entries\":[{\"bundleId\":\"com.apple.mail\",\"routingDecision\":\"direct\",\"actualRoute\":\"direct\",\"destinationIp\":\"17.42.251.41\",\"destinationPort\":993,\"protocolType\":\"tcp\",\"sourceIp\":\"192.168.1.20\",\"isVpnConnected\":true}]}"})"),
            "    2.000         file                /tmp/log.json (mode 644):\n"
            "                                      com.apple.mail  direct -> direct  to "
            "17.42.251.41:993 tcp  from 192.168.1.20  (VPN up)"},
        RenderCase{"MissingFile", event(2, "file", R"({"path":"/tmp/x","mode":null,"text":null})"),
                   "    2.000         file                /tmp/x: no such file"},
        RenderCase{"StepError", event(0, "error", R"({"step":4,"message":"no proxy flow"})"),
                   "    0.000  error  scenario            step 4: no proxy flow"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

TEST(TextSinkColourTest, EscapesOnlyWithColour) {
  const sim::SimEvent drop = event(0, "newFlowVerdict", R"({"flow":"g","verdict":"drop"})");
  // Output without colour must hold no escape byte at all, so that it can go to a plain file.
  EXPECT_EQ(TextSink::render(drop, {}).find('\x1b'), std::string::npos);
  const std::string coloured = TextSink::render(drop, {.colour = true});
  // The red sequence has to start right before the message, after the time and source columns. The
  // rendered line is printed if the check fails.
  EXPECT_NE(coloured.find("\x1b[31mflow g: new flow, drop"), std::string::npos) << coloured;
}

TEST(JsonLinesSinkTest, PutsTimeAndEventFirst) {
  // After "t" and "event" the keys come in alphabetical order, not in the order given: flow,
  // bytes, complete becomes bytes, complete, flow.
  EXPECT_EQ(JsonLinesSink::line(event(0.05, "sent", R"({"flow":"m","bytes":3,"complete":false})")),
            R"({"t":0.05,"event":"sent","bytes":3,"complete":false,"flow":"m"})");
  // An event without fields leaves just the two leading keys, and a whole time keeps its decimal,
  // 1.0.
  EXPECT_EQ(JsonLinesSink::line(event(1, "proxyStopped", "{}")),
            R"({"t":1.0,"event":"proxyStopped"})");
}

}  // namespace
}  // namespace scenario
