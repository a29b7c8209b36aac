/*
 * Checks that the simulated notification center calls observers directly inside postNotification,
 * in the order they were added, and copes with removals before and during a post.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/SimNotificationCenter.h"

namespace {

TEST(SimNotificationCenter, DeliversAtOnceToTheObserversOfTheName) {
  sim::SimNotificationCenter center;
  std::vector<std::string> calls;
  center.addObserver("a", [&] { calls.push_back("a1"); });
  const auto removed = center.addObserver("a", [&] { calls.push_back("removed"); });
  center.addObserver("b", [&] { calls.push_back("b"); });
  center.addObserver("a", [&] { calls.push_back("a2"); });
  center.removeObserver(removed);

  center.postNotification("a");
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "a2"}));
  // A name without observers is still recorded as posted.
  center.postNotification("c");
  EXPECT_EQ(center.posts(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(center.observerCount("a"), 2u);
}

TEST(SimNotificationCenter, AnObserverRemovedDuringAPostIsNotCalled) {
  sim::SimNotificationCenter center;
  std::vector<std::string> calls;
  // Declared ahead of both observers because the first one captures it by reference, and its real
  // id is known only after the second is added.
  sim::SimNotificationCenter::ObserverId second = 0;
  center.addObserver("a", [&] {
    calls.push_back("first");
    center.removeObserver(second);
  });
  second = center.addObserver("a", [&] { calls.push_back("second"); });
  // The second observer is still registered when the post begins, so delivery must notice the
  // removal along the way.
  center.postNotification("a");
  EXPECT_EQ(calls, std::vector<std::string>{"first"});
}

}  // namespace
