/*
 * Checks recordedPortNumber against a table of port texts, each row running as its own test. A row
 * travels through gtest's parameter mechanism into one equality check. Throughout the table, text
 * that is not a plain decimal number from 0 to 65535 gives 0, so a result of 0 does not tell a
 * real zero from refused text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "control/RecordedPort.h"

namespace forkgate {
namespace {

struct PortCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and free of spaces
  // and punctuation.
  const char* name;
  std::string text;
  std::uint16_t recorded;

  // Found by gtest through argument-dependent lookup; without it a failure would print the row as
  // raw bytes.
  friend void PrintTo(const PortCase& c, std::ostream* out) {
    *out << '"' << c.text << "\" -> " << c.recorded;
  }
};

class RecordedPortTest : public testing::TestWithParam<PortCase> {};

TEST_P(RecordedPortTest, ReadsThePortTextOfAnEndpoint) {
  EXPECT_EQ(recordedPortNumber(GetParam().text), GetParam().recorded);
}

// The limit is on the value, not the digit count: fifteen digits with leading zeros still give
// 443. Cutting 65536 down to 16 bits would also give 0, but 99999999999999999999 would become
// 65535, so that row tells refusal from truncation.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordedPortTest,
    testing::Values(PortCase{"Plain", "443", 443}, PortCase{"PlusSign", "+443", 443},
                    PortCase{"Zero", "0", 0}, PortCase{"Largest", "65535", 65535},
                    PortCase{"LeadingZeros", "0080", 80},
                    PortCase{"LeadingZerosBeyondFiveDigits", "000000000000443", 443},
                    PortCase{"PlusAndLeadingZeros", "+0080", 80}, PortCase{"MinusZero", "-0", 0},
                    PortCase{"MinusZeros", "-000", 0}, PortCase{"MinusOne", "-1", 0},
                    PortCase{"MinusBeforeZeroThenDigit", "-01", 0},
                    PortCase{"AboveLargest", "65536", 0},
                    PortCase{"FarAboveLargest", "99999999999999999999", 0},
                    PortCase{"Empty", "", 0}, PortCase{"SignAlone", "+", 0},
                    PortCase{"MinusAlone", "-", 0}, PortCase{"TwoSigns", "+-1", 0},
                    PortCase{"Name", "https", 0}, PortCase{"TrailingText", "443x", 0},
                    PortCase{"LeadingSpace", " 443", 0}, PortCase{"TrailingSpace", "443 ", 0},
                    PortCase{"NonAsciiDigit", "\xd9\xa4\xd9\xa4\xd9\xa3", 0}),
    [](const testing::TestParamInfo<PortCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace forkgate
