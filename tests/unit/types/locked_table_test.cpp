// Locked tables: the four operations, their lock modes and failures, and use
// from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/types/locked_table.hpp"
#include "platform/fiber.hpp"

namespace vey::Types {
namespace {

using namespace std::chrono_literals;

using Table = locked_table<std::string, int>;

// Sorting by key frees the expectations from the order in which the walk visits the table.
std::vector<std::pair<std::string, int>> bindings(Table& t) {
  std::vector<std::pair<std::string, int>> out;
  htbl_iter(t, [&](const std::string& k, int v) { out.emplace_back(k, v); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Types_locked_table, GetSetRemoveIter) {
  Table t;
  EXPECT_EQ(htbl_get(t, "k"), std::nullopt);
  EXPECT_TRUE(bindings(t).empty());
  htbl_set(t, "k", 1);
  // A second set on the same key replaces the value, so the walk below finds one "k" holding 2.
  htbl_set(t, "k", 2);
  htbl_set(t, "j", 3);
  EXPECT_EQ(htbl_get(t, "k"), 2);
  using B = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(bindings(t), (B{{"j", 3}, {"k", 2}}));
  htbl_remove(t, "missing");
  EXPECT_EQ(bindings(t), (B{{"j", 3}, {"k", 2}}));
  htbl_remove(t, "k");
  EXPECT_EQ(htbl_get(t, "k"), std::nullopt);
  EXPECT_EQ(bindings(t), (B{{"j", 3}}));
}

// An exception from the callback ends the walk at once and reaches the caller, so the count stays
// at 2 of 5 entries.
TEST(Types_locked_table, FailingWalkReleasesTheTable) {
  Table t;
  for (int i = 0; i < 5; ++i) htbl_set(t, std::to_string(i), i);
  int calls = 0;
  EXPECT_THROW(htbl_iter(t,
                         [&](const std::string&, int) {
                           if (++calls == 2) throw std::runtime_error("walk failed");
                         }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(htbl_get(t, "3"), 3);
  // A lookup could succeed beside a read hold left behind by the walk. A change has to wait for
  // walks to end, so this call would hang if the hold had leaked.
  htbl_set(t, "5", 5);
  EXPECT_EQ(htbl_get(t, "5"), 5);
}

// Refuses the key "bad", so that a table step can be made to fail.
struct Picky_hash {
  std::size_t operator()(const std::string& k) const {
    if (k == "bad") throw std::runtime_error("bad key");
    return std::hash<std::string>{}(k);
  }
};

TEST(Types_locked_table, FailingChangePoisonsTheTable) {
  locked_table<std::string, int, Picky_hash> t;
  htbl_set(t, "k", 1);
  // A failed lookup (read mode) leaves the table usable.
  EXPECT_THROW(htbl_get(t, "bad"), std::runtime_error);
  EXPECT_EQ(htbl_get(t, "k"), 1);
  // A failed change (write mode) disables it for good.
  EXPECT_THROW(htbl_set(t, "bad", 2), std::runtime_error);
  // The second round shows that reporting the poisoning does not clear it. The message keeps the
  // text of the exception that caused it.
  for (int i = 0; i < 2; ++i) {
    try {
      htbl_get(t, "k");
      ADD_FAILURE() << "a poisoned table answered";
    } catch (const Poisoned_mutex& e) {
      EXPECT_STREQ(e.what(), "mutex poisoned: bad key");
    }
  }
  // "k" hashes without trouble, so this failure comes from the poisoned state and not from the
  // hash.
  EXPECT_THROW(htbl_remove(t, "k"), Poisoned_mutex);
  EXPECT_THROW(htbl_iter(t, [](const std::string&, int) {}), Poisoned_mutex);
}

// Holds the table in a walk on another thread until `release` resolves.
// Declare it outside the scope's body: the walking thread still uses it after
// `release` resolves, until the scope joins it.
struct Held_walk {
  Promise<void> walking, release;
  void start(Scope& s, Table& t) {
    s.fork([this, &t] {
      // The table needs exactly one entry. With none, the callback never runs and start() waits
      // forever; with more, walking would be resolved again.
      htbl_iter(t, [this](const std::string&, int) {
        walking.resolve();
        release.await();
      });
    });
    // Once this returns, the walk is known to be inside its callback with the table held.
    walking.await();
  }
};

TEST(Types_locked_table, ChangesWaitForAWalk) {
  Table t;
  htbl_set(t, "k", 1);
  std::atomic<bool> set_done = false;
  Held_walk walk;
  Scope::run([&](Scope& s) {
    walk.start(s, t);
    s.fork([&] {
      htbl_set(t, "k", 2);
      set_done = true;
    });
    // Gives the change time to finish wrongly. A slow thread cannot make the check below fail,
    // since set_done stays false until the change is through.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(set_done);
    // Must come before the body ends: the scope joins the walking thread, which waits for this.
    walk.release.resolve();
  });
  EXPECT_TRUE(set_done);
  EXPECT_EQ(htbl_get(t, "k"), 2);
}

TEST(Types_locked_table, CancelledWaiterLeavesTheTableUnchanged) {
  Table t;
  htbl_set(t, "k", 1);
  Held_walk walk;
  Scope::run([&](Scope& s) {
    walk.start(s, t);
    // The walk is still held when the 30 ms run out, so the change is given up while waiting and
    // the outcome is empty.
    auto outcome = with_timeout(30ms, [&] { htbl_set(t, "k", 2); });
    EXPECT_FALSE(outcome.has_value());
    walk.release.resolve();
  });
  // Still 1: the cancelled change was not applied late, after the walk let go. The next set shows
  // that it left neither a hold nor a poisoned table.
  EXPECT_EQ(htbl_get(t, "k"), 1);
  htbl_set(t, "k", 3);
  EXPECT_EQ(htbl_get(t, "k"), 3);
}

TEST(Types_locked_table, SharedByThreads) {
  Table t(4);
  constexpr int kThreads = 4, kKeys = 500;
  Scope::run([&](Scope& s) {
    for (int n = 0; n < kThreads; ++n) {
      s.fork([&t, n] {
        for (int i = 0; i < kKeys; ++i) {
          // The thread number in the key, as in "2:17", keeps threads off each other's entries, so
          // each must read back its own value.
          std::string key = std::to_string(n) + ":" + std::to_string(i);
          htbl_set(t, key, i);
          EXPECT_EQ(htbl_get(t, key), i);
          if (i % 2) htbl_remove(t, key);
        }
      });
    }
  });
  auto all = bindings(t);
  // Odd values were removed, which leaves half of 4 * 500 entries, or 1000.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kKeys / 2});
  for (const auto& [key, value] : all) EXPECT_EQ(value % 2, 0) << key;
}

}  // namespace
}  // namespace vey::Types
