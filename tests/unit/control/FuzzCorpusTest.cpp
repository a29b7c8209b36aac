#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include "RoundTrip.h"
#include "control/IpcMessages.h"

namespace forkgate {
namespace {

using fuzz::RoundTrip;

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
    ASSERT_TRUE(std::filesystem::is_directory(directory)) << directory;
    bool anyAccepted = false;
    bool anyRejected = false;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      const RoundTrip result = corpus.check(readWholeFile(file.path()));
      EXPECT_NE(result, RoundTrip::unstable) << file.path();
      anyAccepted |= result == RoundTrip::stable;
      anyRejected |= result == RoundTrip::rejected;
    }
    EXPECT_TRUE(anyAccepted) << corpus.name;
    EXPECT_TRUE(anyRejected) << corpus.name;
  }
}

}  // namespace
}  // namespace forkgate
