// Deep descents continue on fresh stack segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include "core/types/form.hpp"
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

// Every mapping of a segment fails on the calling thread while it lives.
struct Refused_mappings {
  Refused_mappings() { nesting::refuse_mappings_for_tests(true); }
  ~Refused_mappings() { nesting::refuse_mappings_for_tests(false); }
};

TEST(Types_nesting, ALevelThatCannotHaveASegmentFailsThere) {
  testing::on_thread_with_stack(4 << 20, [] {
    int deepest = 0;
    std::function<void(int)> walk = [&](int level) {
      nesting::descend([&] {
        deepest = std::max(deepest, level);
        if (level < 5000) walk(level + 1);
      });
    };
    {
      Refused_mappings refused;
      EXPECT_THROW(walk(0), nesting::Out_of_stack);
      // The level that would hop entered nothing.
      EXPECT_LT(deepest, nesting::kHopEvery);
      EXPECT_EQ(nesting::segments_for_tests(), 0u);
    }
    // Segments the thread kept serve while mapping fails.
    deepest = 0;
    walk(0);
    EXPECT_EQ(deepest, 5000);
    Refused_mappings refused;
    EXPECT_EQ(dive(nesting::kHopEvery * nesting::kKeptSegments - 10, false),
              long{nesting::kHopEvery * nesting::kKeptSegments - 10} * (nesting::kHopEvery * nesting::kKeptSegments - 9) / 2);
    EXPECT_THROW(dive(5000, false), nesting::Out_of_stack);
  });
}

// A node of a tree of boxes, counting the nodes alive.
struct Counted {
  static inline long alive = 0;
  Counted() { ++alive; }
  Counted(const Counted&) { ++alive; }
  ~Counted() { --alive; }
  friend bool operator==(const Counted&, const Counted&) { return true; }
};
struct Node {
  std::vector<Box<Node>> next;
  Counted counted;
  friend bool operator==(const Node&, const Node&) = default;
};

Box<Node> chain(int length, Box<Node> below = Box<Node>()) {
  for (int i = 0; i < length; ++i) below = Box<Node>(Node{{below}, {}});
  return below;
}

TEST(Types_nesting, DeepBoxesAreDestroyedWithoutSegments) {
  // A chain, and a broom of chains below one node, on stacks smaller and
  // larger than the reserve, with every mapping refused.
  for (std::size_t stack : {std::size_t{128} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(stack);
    testing::on_thread_with_stack(stack, [] {
      Refused_mappings refused;
      (void)Box<Node>();  // the default value, kept for good
      const long alive = Counted::alive;
      {
        Box<Node> deep = chain(200000);
        Node broom;
        for (int i = 0; i < 300; ++i) broom.next.push_back(chain(3000));
        Box<Node> tree = chain(400, Box<Node>(std::move(broom)));
        // Comparing needs segments: it fails rather than run on.
        EXPECT_THROW((void)(chain(1000) == chain(1000)), nesting::Out_of_stack);
      }
      EXPECT_EQ(Counted::alive, alive);
    });
  }
}

TEST(Types_nesting, SegmentsAreKeptForLaterHops) {
  std::size_t after_deep_walks = 0;
  testing::on_thread_with_stack(4 << 20, [&] {
    // Siblings at the hop level: one segment serves them all.
    const std::size_t mapped = nesting::mappings_for_tests();
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(dive(nesting::kHopEvery + 5, false), long{261} * 262 / 2);
    EXPECT_GE(nesting::segments_for_tests(), 2000u);
    EXPECT_LE(nesting::mappings_for_tests(), mapped + 1);
    // A deep walk, repeated, maps nothing more.
    dive(5000, false);
    const std::size_t deep = nesting::mappings_for_tests();
    for (int i = 0; i < 3; ++i) dive(5000, false);
    EXPECT_EQ(nesting::mappings_for_tests(), deep);
    after_deep_walks = nesting::mapped_segments_for_tests();
  });
  // What the threads keep goes with them.
  for (int i = 0; i < 50; ++i) testing::on_thread_with_stack(1 << 20, [] { dive(1000, false); });
  EXPECT_LE(nesting::mapped_segments_for_tests(), after_deep_walks);
}

}  // namespace
}  // namespace vey::Types
