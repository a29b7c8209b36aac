/*
 * Pins down the small value types of the platform layer: the text forms of UUIDs, ports, dates and
 * socket addresses, the size limit on file reads, and how a byte buffer grows. Two further tests
 * check that the simulated wall clock and monotonic clock move independently, and that a scoped
 * system puts back what was installed before it. The tests share no fixture, so the one that
 * installs a log sink also removes it.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/Data.h"
#include "platform/Date.h"
#include "platform/Files.h"
#include "platform/InterfaceAddresses.h"
#include "platform/Network.h"
#include "platform/System.h"
#include "sim/SimSystem.h"

namespace {

using platform::NWEndpoint;
using platform::UUID;

TEST(UUIDText, IsUpperCaseAndParsesEitherCase) {
  UUID uuid;
  // The bytes run from A0 to AF. Each one prints a letter, which makes the case visible, and each
  // differs from the rest, so a swapped byte would show.
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(uuid.uuidString(), "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
  EXPECT_EQ(UUID::fromString("a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf"), uuid);
  EXPECT_EQ(UUID::fromString(uuid.uuidString()), uuid);
}

TEST(UUIDText, RejectsMalformedText) {
  // In order: empty text, no hyphens, one digit short, a G in place of a hex digit, and the right
  // length with the first hyphen one place late.
  for (const char* text :
       {"", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEA",
        "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAG", "A0A1A2A-3A4A5-A6A7-A8A9-AAABACADAEAF"}) {
    EXPECT_FALSE(UUID::fromString(text).has_value()) << text;
  }
}

TEST(PortText, OnlyDecimalNumbersUpTo65535MakeAPort) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros are accepted, so 00080 gives 80, and zero is a valid port. 65536 is the first
  // value too large for 16 bits. The sign, leading space, trailing letter and hex rows are forms
  // that the C number parsers accept at least in part, so the parser has to be stricter than they
  // are.
  const Case cases[] = {{"0", 0},      {"443", 443}, {"65535", 65535}, {"00080", 80},
                        {"65536", {}}, {"", {}},     {"-1", {}},       {"+1", {}},
                        {" 80", {}},   {"80a", {}},  {"123456", {}},   {"0x50", {}}};
  for (const Case& c : cases) {
    std::optional<NWEndpoint::Port> port = NWEndpoint::Port::fromText(c.text);
    // A mismatch ends the test here, because the comparison below reads *c.port and that needs a
    // value.
    ASSERT_EQ(port.has_value(), c.port.has_value()) << c.text;
    if (port) {
      EXPECT_EQ(port->value, *c.port) << c.text;
    }
  }
}

TEST(DateReference, CountsFrom2001) {
  // 978307200 is the Unix time of the start of 2001 in UTC, so it maps to zero, and 10.5 seconds
  // after the reference maps back to 978307210.5.
  EXPECT_EQ(platform::Date::fromUnixTime(978307200.0).timeIntervalSinceReferenceDate, 0.0);
  EXPECT_EQ(platform::Date{10.5}.timeIntervalSince1970(), 978307210.5);
  EXPECT_LT(platform::Date::distantPast(), platform::Date::fromUnixTime(0));
}

TEST(DateText, IsIso8601InUtcWithWholeSecondsAndZ) {
  struct Case {
    double unixTime;
    const char* text;
  };
  // Fractions are cut off, not rounded: .999 stays in the same second, and half a second before
  // 2026 still prints as the last second of 2025. The 2000 row covers the leap day of a century
  // year divisible by 400.
  const Case cases[] = {{1738324800.0, "2025-01-31T12:00:00Z"},
                        {1738324800.999, "2025-01-31T12:00:00Z"},
                        {0.0, "1970-01-01T00:00:00Z"},
                        {951782400.0, "2000-02-29T00:00:00Z"},
                        {1767225599.5, "2025-12-31T23:59:59Z"}};
  for (const Case& c : cases) {
    EXPECT_EQ(platform::iso8601UtcString(platform::Date::fromUnixTime(c.unixTime)), c.text)
        << c.unixTime;
  }
}

// A file system that holds one file of ten bytes and implements only the unbounded read.
class TenByteFile : public platform::FileSystem {
 public:
  // The limited read is not overridden, so a call to readFileNoFollowUpTo runs the base class
  // version against these ten bytes.
  platform::Expected<platform::FileContents> readFileNoFollow(const std::string&) override {
    return platform::FileContents{"0123456789", {.isRegularFile = true}};
  }
  platform::Expected<void> writeFileAtomically(const std::string&, std::string_view,
                                               std::uint32_t) override {
    return {};
  }
  platform::Expected<void> writeFileInPlace(const std::string&, std::string_view) override {
    return {};
  }
  platform::Expected<void> removeItem(const std::string&) override { return {}; }
  std::optional<std::string> containerPath(const std::string&) override { return std::nullopt; }
  std::uint32_t hostApplicationUserId() override { return 0; }
};

TEST(BoundedRead, TheDefaultRefusesAFileAboveTheLimit) {
  TenByteFile files;
  // The limit is inclusive: ten bytes against a limit of nine fail with EFBIG, while a limit of
  // ten returns the whole content.
  EXPECT_EQ(files.readFileNoFollowUpTo("/f", 9).error(), platform::posixError(EFBIG));
  const platform::Expected<platform::FileContents> atLimit = files.readFileNoFollowUpTo("/f", 10);
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->bytes, "0123456789");
}

TEST(SimClocks, SettingTheWallClockBackLeavesMonotonicTimeAlone) {
  sim::SimSystem system;
  system.advance(5);
  // Only the wall clock is set back by an hour. It then reads the start time plus 5 minus 3600,
  // while the monotonic clock still reads 5.
  system.clock().adjust(-3600);
  EXPECT_EQ(system.clock().now().timeIntervalSince1970(), sim::kSimStartUnixTime + 5 - 3600);
  EXPECT_EQ(system.monotonicClock().now().seconds, 5.0);
  system.advance(2.5);
  EXPECT_EQ(system.monotonicClock().now().secondsSince(platform::MonotonicTime{5.0}), 2.5);
}

TEST(SocketAddressText, ParsesBothFamilies) {
  auto v4 = platform::SocketAddress::fromText("192.168.1.20");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->family, platform::AddressFamily::inet);
  // The bytes are stored in the order they are written, so the first part of the text is at index
  // 0 and the last at index 3.
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 20);
  auto v6 = platform::SocketAddress::fromText("fe80::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->family, platform::AddressFamily::inet6);
  EXPECT_FALSE(platform::SocketAddress::fromText("not-an-address"));
}

}  // namespace

namespace {

TEST(ScopedSystemInstallation, RestoresTheSystemAndTheSinkInstalledBefore) {
  platform::CapturingLogSink earlierSink;
  platform::setLogSink(&earlierSink);
  {
    // The system is declared before its installation, so it is destroyed after it and the
    // process-wide pointer is reset while the system still exists.
    sim::SimSystem system;
    const platform::ScopedSystem installed(system);
    EXPECT_EQ(&platform::currentSystem(), &system);
    EXPECT_EQ(&platform::currentLogSink(), &system.logSink());
  }
  // No system was installed before the block, so none remains after it, and the log sink is again
  // the one set at the top.
  EXPECT_FALSE(platform::hasCurrentSystem());
  EXPECT_EQ(&platform::currentLogSink(), &earlierSink);
  // earlierSink is a local of this test, and there is no fixture to remove it from the
  // process-wide setting.
  platform::setLogSink(nullptr);
}

}  // namespace

namespace platform {
namespace {

// A receive buffer is sized for the largest read and then overwritten by it: growing one writes
// nothing into the new bytes, while a value given fills them.
TEST(DataBuffer, GrowingLeavesTheNewBytesAsTheyWereAndAValueFillsThem) {
  Data buffer(4096, 0xAB);
  const std::uint8_t* storage = buffer.data();
  buffer.resize(1);
  buffer.resize(4096);
  // If growing had moved the buffer, the old bytes would not be behind the new ones and the next
  // comparison would mean nothing, so the test stops here.
  ASSERT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer, Data(4096, 0xAB));

  buffer.resize(1);
  // With a value given, the 4095 bytes from index 1 on are filled with zero, while the byte that
  // survived the shrink keeps 0xAB.
  buffer.resize(4096, 0);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(Data(buffer.begin() + 1, buffer.end()), Data(4095, 0));
}

}  // namespace
}  // namespace platform
