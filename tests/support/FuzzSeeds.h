#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "Verdict.h"
#include "support/TemporaryDirectory.h"

namespace forkgate_test {

// Runs a fuzz target's check on every seed of fuzz/corpus/<name>: no seed breaks it, and the
// corpus holds seeds that decode as well as seeds that are refused.
template <class Check>
void expectSeedsHold(std::string_view name, Check check) {
  using forkgate::fuzz::Verdict;
  const std::filesystem::path directory = std::filesystem::path(FORKGATE_FUZZ_CORPUS_DIR) / name;
  ASSERT_TRUE(std::filesystem::is_directory(directory)) << directory;
  bool anyAccepted = false;
  bool anyRejected = false;
  for (const auto& seed : std::filesystem::directory_iterator(directory)) {
    const Verdict verdict = check(readBytes(seed.path().string()));
    EXPECT_NE(verdict, Verdict::broken) << seed.path();
    anyAccepted |= verdict == Verdict::accepted;
    anyRejected |= verdict == Verdict::rejected;
  }
  EXPECT_TRUE(anyAccepted) << name;
  EXPECT_TRUE(anyRejected) << name;
}

}  // namespace forkgate_test
