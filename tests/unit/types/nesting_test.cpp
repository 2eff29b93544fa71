// Deep descents continue on fresh stack segments.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

#include "core/types/nesting.hpp"
#include "small_stack.hpp"

namespace vey::Types {
namespace {

// Descends `levels` levels, each with a frame of about Frame bytes, and
// returns the sum of the levels' numbers or throws at the bottom.
template <std::size_t Frame = 1024>
long dive(int levels, bool fail) {
  return nesting::descend([&]() -> long {
    volatile char frame[Frame];
    frame[0] = static_cast<char>(levels);
    frame[Frame - 1] = 0;
    if (levels == 0) {
      if (fail) throw std::runtime_error("bottom");
      return frame[0];
    }
    return levels + dive<Frame>(levels - 1, fail) + frame[Frame - 1];
  });
}

TEST(Types_nesting, DeepDescentOnAnyStack) {
  // About 9 MiB of frames on stacks below, around and above the reserve: the
  // walk moves to segments as each runs down to its reserve or holds its
  // most levels, never one per level.
  const std::size_t used_per_segment = nesting::kSegmentBytes - nesting::kReserve;
  for (std::size_t stack : {std::size_t{64} << 10, std::size_t{1} << 20, std::size_t{2} << 20}) {
    SCOPED_TRACE(stack);
    testing::on_thread_with_stack(stack, [&] {
      EXPECT_EQ(dive<3000>(3000, false), 3000L * 3001 / 2);
      EXPECT_GE(nesting::segments_for_tests(), 1u);
      EXPECT_LE(nesting::segments_for_tests(), 2 + 3000 / nesting::kHopEvery + 3000 * 3100 / used_per_segment);
    });
  }
}

TEST(Types_nesting, ShallowDescentsStayOnTheThreadsStack) {
  testing::on_thread_with_stack(4 << 20, [] {
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(dive(100, false), 100L * 101 / 2);
    EXPECT_EQ(nesting::segments_for_tests(), 0u);
  });
}

TEST(Types_nesting, FailureReachesTheTop) {
  // A stack that keeps more than the reserve free under every sanitizer.
  testing::on_thread_with_stack(4 << 20, [] {
    try {
      dive(5000, true);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bottom");
    }
    // Back on the thread's own stack, with its own room again.
    const std::size_t taken = nesting::segments_for_tests();
    EXPECT_GE(taken, 1u);
    EXPECT_EQ(dive(100, false), 100L * 101 / 2);
    EXPECT_EQ(nesting::segments_for_tests(), taken);
  });
}

}  // namespace
}  // namespace vey::Types
