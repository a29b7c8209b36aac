// forkgate-sim: runs a scenario through the extension on the simulated OS and prints every
// observable event, as JSON Lines or, with --text, as lines for people.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "EventSink.h"
#include "ScenarioReader.h"
#include "ScenarioRunner.h"
#include "TextSink.h"

namespace {

// Exit status for bad arguments and unreadable files as well as for a scenario that fails to
// parse; 1 is left for output that could not be flushed.
constexpr int kInvalidScenario = 2;

constexpr const char* kUsage =
    "usage: forkgate-sim [--text [--show-private]] SCENARIO.json\n"
    "       forkgate-sim [--text [--show-private]] -        (the scenario on standard input)\n"
    "Prints every event as one JSON object per line; --text prints one readable line per event.\n"
    "--show-private shows in the log lines the values that the system log hides, marked\n"
    "<private:value> (the JSON form carries them in each log event's \"args\" anyway).\n";

// Returns nullopt when a named file cannot be opened; an empty source gives an empty string, which
// is left to readScenario to judge.
std::optional<std::string> readAll(const std::string& source) {
  if (source == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream file(source, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  bool text = false;
  bool showPrivate = false;
  std::optional<std::string> source;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--text") {
      text = true;
    } else if (argument == "--show-private") {
      showPrivate = true;
    } else if (argument == "--help" || argument == "-h") {
      // Arguments are handled in order: "--help --bogus" exits 0 here, while "--bogus --help"
      // stops at the unknown option with 2.
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!source && (argument == "-" || !argument.starts_with("-"))) {
      // Only the first non-option argument, or a lone "-", lands here; a second one falls through
      // to the usage error.
      source = std::string(argument);
    } else {
      std::fputs(kUsage, stderr);
      return kInvalidScenario;
    }
  }
  // Checked after the loop so that the two options may come in either order.
  if (showPrivate && !text) {
    std::fputs(
        "forkgate-sim: --show-private goes with --text: it shows the private values in the "
        "readable lines, and the JSON Lines form carries every value in each log event's "
        "\"args\" already\n",
        stderr);
    return kInvalidScenario;
  }
  if (!source) {
    std::fputs(kUsage, stderr);
    return kInvalidScenario;
  }

  const std::optional<std::string> json = readAll(*source);
  if (!json) {
    std::fprintf(stderr, "cannot read the scenario %s\n", source->c_str());
    return kInvalidScenario;
  }
  scenario::ReadResult read = scenario::readScenario(*json);
  if (!read.isValid()) {
    std::fprintf(stderr, "%s\n", read.error().c_str());
    return kInvalidScenario;
  }

  // Whole blocks instead of a write per event line.
  static char buffer[1 << 16];
  // Must precede the first output to stdout. The buffer is static because stdio still uses it at
  // exit, after main has returned.
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  if (text) {
    scenario::TextSink sink(stdout,
                            {.colour = isatty(STDOUT_FILENO) == 1, .showPrivate = showPrivate});
    scenario::runScenario(read.scenario(), sink);
  } else {
    scenario::JsonLinesSink sink(stdout);
    scenario::runScenario(read.scenario(), sink);
  }
  // Short output may sit in the 65536-byte buffer until now, so a full disk may first show here,
  // as exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}
