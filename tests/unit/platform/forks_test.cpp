#include "platform/forks.hpp"
#include "unit/platform/forked_child.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vey {
namespace {

std::string yes(bool b) { return b ? "y" : "n"; }

// A thread that holds `m` until released: at a fork, a holder the child
// does not have.
class Holder {
 public:
  explicit Holder(std::mutex& m) : thread_([this, &m] {
    std::lock_guard held(m);
    std::unique_lock l(state_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait(l, [&] { return released_; });
  }) {
    std::unique_lock l(state_);
    changed_.wait(l, [&] { return holding_; });
  }
  ~Holder() {
    {
      std::lock_guard l(state_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex state_;
  std::condition_variable changed_;
  bool holding_ = false;   // guarded by state_
  bool released_ = false;  // guarded by state_
  std::thread thread_;
};

Forks::Per_process<std::mutex> g_lock;
Forks::Per_process<std::vector<int>> g_values;

// A child, and its own child, each get fresh objects on first use, the same
// ones on every later use; the objects of the process before stay as its
// threads left them (a mutex held by a thread the child does not have, a
// table with entries), and the parent keeps its own.
TEST(Forks, EachChildUsesObjectsOfItsOwn) {
  std::mutex* parents_lock = &g_lock.get();
  g_values.get() = {1, 2};
  const std::uint64_t generation = Forks::generation();
  Holder holder(*parents_lock);

  auto own = [](std::mutex* before, std::uint64_t expected) {
    std::mutex* mine = &g_lock.get();
    const bool fresh = mine != before && mine->try_lock();
    if (fresh) mine->unlock();
    return yes(Forks::generation() == expected) + yes(fresh) + yes(&g_lock.get() == mine) +
           yes(g_values.get().empty());
  };
  const auto said = test::child_says([&] {
    std::string child = own(parents_lock, generation + 1);
    g_values.get().push_back(3);
    std::mutex* childs_lock = &g_lock.get();
    childs_lock->lock();  // held across the next fork by the forking thread itself
    const auto grandchild = test::child_says([&] { return own(childs_lock, generation + 2); }).value_or("none");
    childs_lock->unlock();
    return child + " " + grandchild + " " + yes(g_values.get() == std::vector<int>{3});
  });
  EXPECT_EQ(said, "yyyy yyyy y");
  EXPECT_EQ(Forks::generation(), generation);
  EXPECT_EQ(&g_lock.get(), parents_lock);
  EXPECT_EQ(g_values.get(), (std::vector<int>{1, 2}));
}

// Threads that come at once to a process's first use agree on one object.
TEST(Forks, ThreadsAtTheFirstUseShareOneObject) {
  static std::array<Forks::Per_process<int>, 64> instances;  // static: never destroyed, as in use
  for (auto& instance : instances) {
    constexpr int kThreads = 6;
    std::array<int*, kThreads> seen{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { seen[t] = &instance.get(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<int*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &instance.get());
  }
}

}  // namespace
}  // namespace vey
