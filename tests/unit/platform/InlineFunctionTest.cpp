/*
 * Checks a callable wrapper that keeps small callables inside itself and larger ones on the heap.
 * It has to copy, move and become empty as std::function does, whichever storage is used, and the
 * use count of a shared pointer held by the callables reveals one that is leaked or destroyed
 * twice.
 */
#include "platform/InlineFunction.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace platform {
namespace {

using Completion = InlineFunction<int(int)>;

// Counts the callables alive, so that each one made is destroyed exactly once.
struct Tracked {
  std::shared_ptr<int> alive;
  int operator()(int value) const { return value + *alive; }
};

// The 64 padding bytes push it past the inline storage. It multiplies where Tracked adds, so with
// 2 held, a call with 7 gives 14 here and 9 there.
struct Large {
  std::shared_ptr<int> alive;
  std::array<char, 64> padding{};
  int operator()(int value) const { return value * *alive; }
};

TEST(InlineFunctionTest, SmallCapturesStayInsideLargeOnesGoToTheHeap) {
  struct Step {
    void next() {}
  };
  auto weakAndStep = [weak = std::weak_ptr<Step>(), next = &Step::next](int) {
    return weak.expired() && next != nullptr ? 1 : 0;
  };
  EXPECT_TRUE(Completion::keepsInline<decltype(weakAndStep)>);
  EXPECT_TRUE(Completion::keepsInline<std::function<int(int)>>);
  EXPECT_FALSE(Completion::keepsInline<Large>);
}

TEST(InlineFunctionTest, CallsCopiesAndMovesAsStdFunctionDoes) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "on the heap" : "inline");
    auto alive = std::make_shared<int>(2);
    {
      Completion original = large ? Completion(Large{alive}) : Completion(Tracked{alive});
      const int expected = large ? 14 : 9;
      EXPECT_EQ(original(7), expected);

      Completion copy = original;
      EXPECT_EQ(copy(7), expected);
      EXPECT_EQ(original(7), expected);
      // The test's own pointer, original and copy each hold one reference.
      EXPECT_EQ(alive.use_count(), 3);

      Completion moved = std::move(copy);
      EXPECT_FALSE(copy);  // NOLINT: a moved-from wrapper is empty
      EXPECT_EQ(moved(7), expected);
      EXPECT_EQ(alive.use_count(), 3);

      moved = nullptr;
      EXPECT_FALSE(moved);
      EXPECT_EQ(alive.use_count(), 2);
      moved = original;
      original = std::move(moved);
      EXPECT_EQ(original(7), expected);
      // Copying into moved made a third reference; moving it back destroyed the callable that
      // original held before.
      EXPECT_EQ(alive.use_count(), 2);
    }
    EXPECT_EQ(alive.use_count(), 1);
  }
}

TEST(InlineFunctionTest, EmptyCallablesMakeAnEmptyWrapperThatThrowsWhenCalled) {
  int (*none)(int) = nullptr;
  // A null function pointer and an empty std::function have to count as empty, not be stored as
  // callables that fail later.
  for (const Completion& empty : {Completion(), Completion(nullptr), Completion(none),
                                  Completion(std::function<int(int)>())}) {
    EXPECT_FALSE(empty);
    EXPECT_THROW(empty(1), std::bad_function_call);
  }
}

TEST(InlineFunctionTest, ArgumentsThatOnlyMoveArePassedOn) {
  InlineFunction<int(std::unique_ptr<int>)> take = [](std::unique_ptr<int> value) {
    return *value;
  };
  EXPECT_EQ(take(std::make_unique<int>(5)), 5);
}

}  // namespace
}  // namespace platform
