/*
 * Checks how the bytes of a shared rules file become routing changes, how a preview of those bytes
 * is cut, which byte sequences count as UTF-8, and which file modes and owners are accepted. The
 * table tests put the name of each row in a trace, so a failure tells which input broke. The
 * parser treats faults in two ways: a fault in the rules object rejects the whole file, while an
 * optional member of the wrong type is only left out. The last test runs parser and preview
 * together over a directory of seed files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/Utf8Validation.h"
#include "proxy/SharedRulesFile.h"

namespace forkgate {
namespace {

// The input has a repeated blocked app and an unknown member. The whole struct is compared, so a
// member that was dropped, swapped or wrongly filled fails the test.
TEST(SharedRulesFileParseTest, ReadsEveryMemberWithItsType) {
  std::optional<RoutingTableChanges> changes = parseSharedRulesFile(R"({
    "rules": {"com.b.app": "direct", "com.a.app": "block"},
    "defaultAction": "direct", "vpnFallback": "block", "directFallback": "allow",
    "vpnConnected": false, "blockedApps": ["com.x.app", "com.y.app", "com.x.app"],
    "somethingElse": 1})");
  ASSERT_TRUE(changes);

  RoutingTableChanges expected;
  expected.routingRules = RoutingRules{{"com.a.app", "block"}, {"com.b.app", "direct"}};
  expected.defaultDecision = "direct";
  expected.vpnFallback = "block";
  expected.directFallback = "allow";
  expected.isVpnConnected = false;
  // The file lists com.x.app twice; as a set, its three entries come down to two.
  expected.blockedApps = BundleIdSet{"com.x.app", "com.y.app"};
  EXPECT_EQ(*changes, expected);
}

struct ParseCase {
  const char* name;
  std::string bytes;
  // Empty means the file must be rejected. An engaged value, even one with no rules in it, means
  // it must be accepted.
  std::optional<RoutingTableChanges> changes;
};

// Leaves the other members at their defaults, so a comparison with the result also proves that the
// parser set nothing but the rules.
RoutingTableChanges rulesOnly(RoutingRules rules) {
  RoutingTableChanges changes;
  changes.routingRules = std::move(rules);
  return changes;
}

// Rejection is all or nothing: the number given for c.d also loses the valid rule for a.b. An
// empty rules object is a valid file, unlike a missing one, and gives an engaged but empty rule
// set.
TEST(SharedRulesFileParseTest, RejectsAFileWithoutAValidRulesObject) {
  const ParseCase cases[] = {
      {"empty file", "", std::nullopt},
      {"array", "[]", std::nullopt},
      {"string", R"("rules")", std::nullopt},
      {"no rules", R"({"defaultAction": "direct"})", std::nullopt},
      {"rules not an object", R"({"rules": ["a"]})", std::nullopt},
      {"rules null", R"({"rules": null})", std::nullopt},
      {"one decision is a number", R"({"rules": {"a.b": "vpn", "c.d": 1}})", std::nullopt},
      {"truncated", R"({"rules": {})", std::nullopt},
      {"trailing garbage", R"({"rules": {}} x)", std::nullopt},
      {"two documents", R"({"rules": {}}{"rules": {}})", std::nullopt},
      {"invalid UTF-8 in a name", "{\"rules\": {\"a\xff\": \"vpn\"}}", std::nullopt},
      {"comments are not JSON", R"({"rules": {} /* c */})", std::nullopt},
      {"empty rules", R"({"rules": {}})", rulesOnly({})},
      {"surrounding whitespace", " \n{\"rules\": {\"a.b\": \"vpn\"}}\n ",
       rulesOnly({{"a.b", "vpn"}})},
      {"duplicate name: the last one counts", R"({"rules": {"a.b": "vpn", "a.b": "direct"}})",
       rulesOnly({{"a.b", "direct"}})},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSharedRulesFile(c.bytes), c.changes);
  }
}

// Nothing is converted to fit: 1 is not taken as true, nor 3 as a decision. The valid rules beside
// these members must survive.
TEST(SharedRulesFileParseTest, IgnoresOptionalMembersOfAnotherType) {
  std::optional<RoutingTableChanges> changes = parseSharedRulesFile(R"({
    "rules": {"a.b": "vpn"}, "defaultAction": 3, "vpnFallback": null, "directFallback": ["x"],
    "vpnConnected": 1, "blockedApps": "x"})");
  EXPECT_EQ(changes, rulesOnly({{"a.b", "vpn"}}));

  // One bad element drops the whole list; the valid "a" is not kept on its own.
  EXPECT_EQ(parseSharedRulesFile(R"({"rules": {}, "blockedApps": ["a", 2]})"), rulesOnly({}));
  EXPECT_EQ(parseSharedRulesFile(R"({"rules": {}, "vpnConnected": 0})"), rulesOnly({}));
}

// The cut comes before the UTF-8 check. A bad byte at position 501 therefore goes unnoticed, while
// valid text with a character across the cut gives the placeholder, not a preview shortened to 499
// bytes.
TEST(SharedRulesFilePreviewTest, ShowsTheFirst500BytesWhenTheyAreUtf8) {
  const std::string ascii600(600, 'a');
  // 499 ASCII bytes then a two-byte character: byte 500 is the first half of it.
  const std::string splitCharacter = std::string(499, 'a') + "\xc3\xa9" + "tail";
  const std::string endsOnCharacter = std::string(498, 'a') + "\xc3\xa9" + "tail";

  struct Case {
    const char* name;
    std::string bytes;
    std::string preview;
  };
  const Case cases[] = {
      {"short", R"({"rules":{}})", R"({"rules":{}})"},
      {"empty", "", ""},
      {"long", ascii600, std::string(500, 'a')},
      {"exactly 500", std::string(500, 'b'), std::string(500, 'b')},
      {"character cut at byte 500", splitCharacter, "<non-utf8>"},
      {"character ends at byte 500", endsOnCharacter, std::string(498, 'a') + "\xc3\xa9"},
      {"invalid byte", "{\xff}", "<non-utf8>"},
      {"invalid byte after the preview", std::string(500, 'c') + "\xff", std::string(500, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharedRulesFilePreview(c.bytes), c.preview);
  }
}

// Rows on both sides of a limit pin it: ED 9F BF is U+D7FF and passes, ED A0 80 would be the
// surrogate U+D800 and fails. The NUL row passes a length of 3, because a string built from the
// literal alone would end before the NUL.
TEST(Utf8ValidationTest, AcceptsShortestFormsOfScalarValuesOnly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "hello", true},
      {"NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
      {"U+D7FF", "\xed\x9f\xbf", true},
      {"U+E000", "\xee\x80\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong slash C0", "\xc0\xaf", false},
      {"overlong C1", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"surrogate U+D800", "\xed\xa0\x80", false},
      {"surrogate U+DFFF", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"FF", "\xff", false},
      {"truncated two bytes", "\xc3", false},
      {"truncated four bytes", "\xf0\x9f\x98", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"bad last continuation", "\xf0\x9f\x98\x28", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
  }
}

// The last row fixes the order of the checks: with mode 0666 and uid 502 both reasons apply, and
// the write bits are reported before the owner. Only write bits of group and others matter, so
// 04644 passes and 0646 does not, even for root.
TEST(SharedRulesFileTrustTest, OnlyAnOwnerWritableFileOfRootOrTheHostUserIsTrusted) {
  struct Case {
    const char* name;
    platform::FileInfo info;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"host user, 0644", {true, 0644, 501}, std::nullopt},
      {"root, 0600", {true, 0600, 0}, std::nullopt},
      {"host user, 0444", {true, 0444, 501}, std::nullopt},
      {"host user, setuid bit only", {true, 04644, 501}, std::nullopt},
      {"directory", {false, 0755, 501}, "not a regular file"},
      {"group-writable", {true, 0664, 501}, "writable by group or others"},
      {"world-writable", {true, 0646, 0}, "writable by group or others"},
      {"another user", {true, 0644, 502}, "owned by uid 502"},
      {"another user, world-writable", {true, 0666, 502}, "writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sharedRulesFileRefusal(c.info, 501), c.refusal);
  }
}

TEST(SharedRulesFileParseTest, FuzzSeedsParseWithoutHarm) {
  const std::filesystem::path corpus =
      std::filesystem::path(FORKGATE_FUZZ_CORPUS_DIR) / "shared_rules_file";
  // Iterating over a missing directory would throw, so the test stops here with the path in the
  // message.
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  bool anyAccepted = false;
  bool anyRejected = false;
  for (const auto& file : std::filesystem::directory_iterator(corpus)) {
    SCOPED_TRACE(file.path().string());
    std::ifstream in(file.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<RoutingTableChanges> changes = parseSharedRulesFile(bytes);
    anyAccepted |= changes.has_value();
    anyRejected |= !changes.has_value();
    if (changes) {
      EXPECT_TRUE(changes->routingRules.has_value());
    }
    const std::string preview = sharedRulesFilePreview(bytes);
    // For input under 500 bytes substr returns all of it, so one comparison covers short and long
    // seeds.
    EXPECT_TRUE(preview == "<non-utf8>" || preview == bytes.substr(0, 500));
  }
  // Both outcomes must occur, or an empty or one-sided corpus would pass without testing much.
  EXPECT_TRUE(anyAccepted);
  EXPECT_TRUE(anyRejected);
}

}  // namespace
}  // namespace forkgate
