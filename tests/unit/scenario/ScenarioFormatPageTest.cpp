// The scenario format's reference page, docs/scenario-format.md, against the reader: each place
// the reader knows has a section on the page listing exactly its keys and their types, in order,
// and the page's example is a scenario the reader takes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ScenarioFormat.h"
#include "ScenarioReader.h"
#include "support/TemporaryDirectory.h"

namespace scenario {
namespace {

using KeyList = std::vector<std::pair<std::string, std::string>>;

struct Page {
  // Each section whose heading starts with a name in backticks, with the rows of its tables
  // whose first cell is a key in backticks: (key, type).
  std::map<std::string, KeyList> places;
  std::vector<std::string> jsonExamples;
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> cellsOf(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream stream(row.substr(1));
  while (std::getline(stream, cell, '|')) cells.push_back(trimmed(cell));
  return cells;
}

Page readPage(const std::string& text) {
  Page page;
  std::istringstream lines(text);
  std::string line;
  std::string place;
  bool inPlace = false;
  std::optional<std::string> example;
  while (std::getline(lines, line)) {
    if (example) {
      if (line == "```") {
        page.jsonExamples.push_back(*example);
        example.reset();
      } else {
        *example += line + "\n";
      }
      continue;
    }
    if (line == "```json") {
      example.emplace();
      continue;
    }
    if (line.starts_with("#")) {
      const std::string heading = trimmed(line.substr(line.find_first_not_of('#')));
      inPlace = heading.starts_with("`") && heading.find('`', 1) != std::string::npos;
      if (inPlace) {
        place = heading.substr(1, heading.find('`', 1) - 1);
        page.places[place];
      }
      continue;
    }
    if (!inPlace || !line.starts_with("| `")) continue;
    const std::vector<std::string> cells = cellsOf(line);
    if (cells.size() < 2 || cells[0].size() < 2 || cells[0].back() != '`') continue;
    page.places[place].emplace_back(cells[0].substr(1, cells[0].size() - 2), cells[1]);
  }
  return page;
}

Page theReferencePage() {
  return readPage(
      forkgate_test::readBytes(std::string(FORKGATE_SOURCE_DIR) + "/docs/scenario-format.md"));
}

TEST(ScenarioFormatPageTest, ListsEveryKeyOfEveryPlaceWithItsType) {
  const Page page = theReferencePage();
  std::map<std::string, KeyList> reader;
  for (const FormatPlace& place : scenarioFormat()) {
    KeyList& keys = reader[std::string(place.name)];
    for (const FormatKey& key : place.keys) keys.emplace_back(key.name, key.type);
  }
  EXPECT_EQ(page.places, reader);
}

TEST(ScenarioFormatPageTest, ItsExamplesAreScenariosTheReaderTakes) {
  const Page page = theReferencePage();
  ASSERT_FALSE(page.jsonExamples.empty());
  for (const std::string& example : page.jsonExamples) {
    ReadResult result = readScenario(example);
    EXPECT_TRUE(result.isValid()) << result.error() << "\n" << example;
  }
}

// The page's reading itself: a planted page shows that a key left out, a type worded otherwise
// and a place missing all come out.
TEST(ScenarioFormatPageTest, TheReadingOfAPageSeesKeysTypesAndPlaces) {
  const Page page = readPage(
      "# Title\n\n| `notAKey` | outside any place |\n\n## `scenario`: the top level\n\n"
      "| key | type | default |\n|---|---|---|\n| `steps` | array of steps | required |\n"
      "| `hostUser` | integer | 501 |\n\n### `sleep`\n\n| key | type |\n|---|---|\n\n"
      "## Events\n\n| `log` | level |\n\n```json\n{\"steps\": []}\n```\n");
  EXPECT_EQ(page.places, (std::map<std::string, KeyList>{
                             {"scenario", {{"steps", "array of steps"}, {"hostUser", "integer"}}},
                             {"sleep", {}}}));
  EXPECT_EQ(page.jsonExamples, std::vector<std::string>{"{\"steps\": []}\n"});
}

}  // namespace
}  // namespace scenario
