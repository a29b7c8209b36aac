/*
 * Replays stored fuzzing seeds through the checks in the fuzz namespace. A corpus name is both a
 * subdirectory of FORKGATE_FUZZ_CORPUS_DIR and a key for the check paired with it, and every entry
 * found there is read whole and passed to that check. The JSON corpora give a three-way result,
 * the binary ones a plain yes or no. Both tests also collect which outcomes occurred and require
 * both, so an empty directory fails instead of passing unnoticed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "PacketParsingChecks.h"
#include "RoundTrip.h"
#include "control/IpcMessages.h"

namespace forkgate {
namespace {

using fuzz::RoundTrip;

// Binary mode keeps the seed bytes unchanged on every platform. A file that cannot be opened gives
// an empty string, not an error, so its check then runs on empty input.
std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Corpus {
  const char* name;
  std::function<RoundTrip(std::string_view)> check;
};

// Every seed of every fuzzer decodes without harm and, when it decodes, round-trips; each corpus
// holds documents that decode and documents that do not.
TEST(FuzzCorpus, SeedsDecodeAndRoundTrip) {
  const Corpus corpora[] = {
      {"extension_message",
       [](std::string_view text) { return fuzz::checkRoundTrip(text, decodeExtensionMessage); }},
      {"extension_response",
       [](std::string_view text) { return fuzz::checkRoundTrip(text, decodeExtensionResponse); }},
      {"activity_log_response",
       [](std::string_view text) {
         return fuzz::checkRoundTrip(text, decodeActivityLogResponseIPC);
       }},
  };
  for (const Corpus& corpus : corpora) {
    const std::filesystem::path directory =
        std::filesystem::path(FORKGATE_FUZZ_CORPUS_DIR) / corpus.name;
    // Ends the test before directory_iterator can throw on a missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(directory)) << directory;
    bool anyAccepted = false;
    bool anyRejected = false;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      const RoundTrip result = corpus.check(readWholeFile(file.path()));
      EXPECT_NE(result, RoundTrip::unstable) << file.path();
      // An unstable result sets neither flag, so it cannot help satisfy the two expectations after
      // the loop.
      anyAccepted |= result == RoundTrip::stable;
      anyRejected |= result == RoundTrip::rejected;
    }
    EXPECT_TRUE(anyAccepted) << corpus.name;
    EXPECT_TRUE(anyRejected) << corpus.name;
  }
}

struct BinaryCorpus {
  const char* name;
  std::function<bool(std::span<const std::uint8_t>)> parses;
};

// The interception parsers' seeds hold their invariants; each corpus has inputs that parse and
// inputs that do not.
TEST(FuzzCorpus, PacketSeedsParseWithinTheirBytes) {
  const BinaryCorpus corpora[] = {{"packet_parser", fuzz::checkPacket},
                                  {"queue_message", fuzz::checkQueueDatagram}};
  for (const BinaryCorpus& corpus : corpora) {
    const std::filesystem::path directory =
        std::filesystem::path(FORKGATE_FUZZ_CORPUS_DIR) / corpus.name;
    ASSERT_TRUE(std::filesystem::is_directory(directory)) << directory;
    bool anyParsed = false;
    bool anyRefused = false;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      // The span built below only borrows this string's storage, so the string has to outlive the
      // call.
      const std::string bytes = readWholeFile(file.path());
      const bool parsed =
          corpus.parses({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      anyParsed |= parsed;
      anyRefused |= !parsed;
    }
    EXPECT_TRUE(anyParsed) << corpus.name;
    EXPECT_TRUE(anyRefused) << corpus.name;
  }
}

}  // namespace
}  // namespace forkgate
