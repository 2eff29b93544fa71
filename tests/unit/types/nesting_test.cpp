// Deep descents continue on fresh stack segments.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/types/nesting.hpp"
#include "small_stack.hpp"

namespace vey::Types {
namespace {

// Descends `levels` levels, each with a frame of about 1 KiB, and returns the
// sum of the levels' numbers or throws at the bottom.
long dive(int levels, bool fail) {
  return nesting::descend([&]() -> long {
    volatile char frame[1024];
    frame[0] = static_cast<char>(levels);
    if (levels == 0) {
      if (fail) throw std::runtime_error("bottom");
      return frame[0];
    }
    return levels + dive(levels - 1, fail);
  });
}

TEST(Types_nesting, DeepDescentOnATinyStack) {
  // 5000 KiB of frames on a 128 KiB stack.
  testing::on_thread_with_stack(128 * 1024, [] {
    EXPECT_EQ(dive(5000, false), 5000L * 5001 / 2);
    EXPECT_EQ(nesting::depth, 0);
  });
}

TEST(Types_nesting, FailureReachesTheTop) {
  testing::on_thread_with_stack(128 * 1024, [] {
    try {
      dive(5000, true);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bottom");
    }
    EXPECT_EQ(nesting::depth, 0);
  });
}

}  // namespace
}  // namespace vey::Types
