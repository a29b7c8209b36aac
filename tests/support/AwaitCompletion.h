#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "platform/Error.h"
#include "support/Synchronization.h"

namespace forkgate_test {

using ErrorCompletion = std::function<void(std::optional<platform::Error>)>;

// Hands `request` a completion and waits, bounded, for its first answer. What the completion
// records outlives the wait, so a late second call is harmless here; it fails the test instead.
inline std::optional<platform::Error> awaitCompletion(
    const std::function<void(ErrorCompletion)>& request) {
  auto answers = std::make_shared<Journal<std::optional<platform::Error>>>();
  auto answered = std::make_shared<EventCount>();
  request([answers, answered](std::optional<platform::Error> error) {
    EXPECT_EQ(answers->entries().size(), 0u) << "a completion called twice";
    answers->add(std::move(error));
    answered->add();
  });
  EXPECT_TRUE(answered->waitFor(1));
  const std::vector<std::optional<platform::Error>> entries = answers->entries();
  return entries.empty() ? std::nullopt : entries.front();
}

}  // namespace forkgate_test
