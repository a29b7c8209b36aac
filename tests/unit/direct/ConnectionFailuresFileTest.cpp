/*
 * Feeds stored fuzz seeds and a table of malformed texts to the decoder of the connection failures
 * list; each malformed text must be refused with an exact message.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ConnectionFailuresCheck.h"
#include "direct/ConnectionFailuresFile.h"
#include "support/FuzzSeeds.h"

namespace forkgate {
namespace {

TEST(ConnectionFailuresFileTest, FuzzSeedsHoldTheirCheck) {
  forkgate_test::expectSeedsHold("connection_failures", fuzz::checkConnectionFailures);
}

struct RefusedFailuresFile {
  const char* text;
  const char* description;
};

TEST(ConnectionFailuresFileTest, RefusesWhatIsNotAnArrayOfObjectsOfTexts) {
  const RefusedFailuresFile cases[] = {
      {"", "dataCorrupted: The given data was not valid JSON."},
      {R"({"bundleId": "a"})", "not a JSON array"},
      {R"([{"bundleId": "a"}, ["b"]])", "an element is not an object of texts"},
      {R"([{"host": null}])", "an element is not an object of texts"},
  };
  // One bad element refuses the whole text, even after a good one, as in the object followed by an
  // array. The ASSERT comes first so that the error is read just when decoding failed.
  for (const RefusedFailuresFile& refused : cases) {
    platform::Expected<nlohmann::json> decoded = decodeConnectionFailures(refused.text);
    ASSERT_FALSE(decoded) << refused.text;
    EXPECT_EQ(decoded.error().localizedDescription, refused.description) << refused.text;
  }
}

}  // namespace
}  // namespace forkgate
