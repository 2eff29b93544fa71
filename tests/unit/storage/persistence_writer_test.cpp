#include "storage/persistence_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/log.hpp"

namespace vey {
namespace {

using Batches = std::vector<std::vector<int>>;

// Records batches and log lines; optionally fails every save.
struct Recorder {
  std::mutex m;
  Batches batches;
  std::vector<std::string> errors;
  bool fail = false;

  Recorder() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      std::lock_guard l(m);
      if (level == Log::Level::Error) errors.emplace_back(text);
    });
  }
  ~Recorder() { Log::set_sink_for_tests({}); }

  Result<void> save(const std::vector<int>& batch) {
    std::lock_guard l(m);
    batches.push_back(batch);
    if (fail) return std::unexpected(Types::error_category::Internal{"boom"});
    return {};
  }
  std::vector<int> saved() {
    std::lock_guard l(m);
    std::vector<int> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Waits (bounded) until `ready` holds.
template <class F>
void wait_for(F ready) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ready());
}

// Sets `flag` once the scope asks its daemons to stop (when its body ends).
void set_when_daemons_stop(Scope& scope, std::atomic<bool>& flag) {
  scope.fork_daemon([&flag] {
    std::mutex m;
    std::condition_variable_any stopped;
    std::unique_lock lock(m);
    stopped.wait(lock, current_stop_token(), [] { return false; });
    flag = true;
  });
}

TEST(Persistence_writer, OverflowBeyondCapacityAndFlushWithoutDrain) {
  Recorder rec;
  std::vector<int> overflowed;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) { return rec.save(b); }, 2, 0.05,
                                           [&](const int& i) { overflowed.push_back(i); });
  for (int i : {1, 2, 3}) w->push(i);
  EXPECT_EQ(overflowed, std::vector<int>{3});
  w->flush_sync();
  EXPECT_EQ(rec.batches, (Batches{{1, 2}}));
  // Closed: nothing more is accepted, and nothing vanishes silently.
  w->push(4);
  EXPECT_EQ(overflowed, (std::vector<int>{3, 4}));
  w->flush_sync();
  EXPECT_EQ(rec.batches.size(), 1u);
}

TEST(Persistence_writer, DrainedByTheCaller) {
  // No thread of its own: a batch is what was pushed since the last drain,
  // and the push that fills the buffer saves it instead of overflowing.
  Recorder rec;
  std::vector<int> overflowed;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) { return rec.save(b); }, 3, 0.05,
                                           [&](const int& i) { overflowed.push_back(i); });
  w->start_drained_by_caller();
  EXPECT_TRUE(w->running());
  Scope::run([&](Scope& scope) { w->start_drain_fiber(scope); });  // ignored: no thread to stop
  for (int i : {1, 2}) w->push(i);
  EXPECT_TRUE(rec.batches.empty());
  w->drain_pending();
  w->drain_pending();  // nothing pending: no empty batch
  for (int i : {3, 4, 5, 6}) w->push(i);
  EXPECT_EQ(rec.batches, (Batches{{1, 2}, {3, 4, 5}}));
  w->flush_sync();
  w->push(7);
  EXPECT_EQ(rec.batches, (Batches{{1, 2}, {3, 4, 5}, {6}}));
  EXPECT_EQ(overflowed, std::vector<int>{7});
  EXPECT_FALSE(w->running());
}

TEST(Persistence_writer, BatchesArePacedButAFullBufferIsNot) {
  // A minute between batches: the first item goes at once, and the full
  // buffer goes without waiting for the minute to pass.
  Recorder rec;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) { return rec.save(b); }, 3, 60.0);
  Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    w->push(1);
    wait_for([&] { return rec.saved().size() == 1; });
    for (int i : {2, 3}) w->push(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.saved().size(), 1u);  // not due yet
    w->push(4);
    wait_for([&] { return rec.saved().size() == 4; });
    w->push(5);
    w->flush_sync();  // does not wait for the pace either
  });
  EXPECT_EQ(rec.batches, (Batches{{1}, {2, 3, 4}, {5}}));
}

TEST(Persistence_writer, DrainWhenDueKeepsThePace) {
  Recorder rec;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) { return rec.save(b); }, 10, 60.0);
  w->start_drained_by_caller();
  EXPECT_FALSE(w->drain_when_due());  // nothing pending
  w->push(1);
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(w->drain_when_due());  // saved at once: nothing left
  w->push(2);
  auto due = w->drain_when_due();
  ASSERT_TRUE(due);
  EXPECT_GT(*due, before + std::chrono::seconds(30));
  EXPECT_EQ(rec.batches, (Batches{{1}}));
  w->flush_sync();
  EXPECT_EQ(rec.batches, (Batches{{1}, {2}}));
}

TEST(Persistence_writer, BurstWhileSaveIsBusy) {
  // The first save blocks until released, so a burst lands in the buffer:
  // everything up to the capacity is kept, the rest overflows, and all that
  // was accepted is saved in push order.
  constexpr int kCapacity = 100;
  Recorder rec;
  std::atomic<bool> entered = false, release = false;
  std::vector<int> overflowed;
  auto w = Persistence_writer::create<int>(
      [&](const std::vector<int>& b) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return rec.save(b);
      },
      kCapacity, 0.05, [&](const int& i) { overflowed.push_back(i); });
  Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    w->push(0);
    wait_for([&] { return entered.load(); });
    for (int i = 1; i <= kCapacity + 50; ++i) w->push(i);
    release = true;
    w->flush_sync();
  });
  EXPECT_EQ(overflowed, range(kCapacity + 1, kCapacity + 51));
  EXPECT_EQ(rec.saved(), range(0, kCapacity + 1));
  EXPECT_FALSE(w->running());
}

TEST(Persistence_writer, ConcurrentProducersLoseNothing) {
  constexpr int kProducers = 4, kEach = 5000;
  Recorder rec;
  std::atomic<int> overflowed = 0;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) { return rec.save(b); },
                                           kProducers * kEach, 0.05, [&](const int&) { ++overflowed; });
  Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) w->push(p * kEach + i);
      });
    }
    for (auto& t : producers) t.join();
    w->flush_sync();
  });
  EXPECT_EQ(overflowed, 0);
  auto saved = rec.saved();
  ASSERT_EQ(saved.size(), static_cast<std::size_t>(kProducers * kEach));
  // Each producer's items keep their order.
  std::vector<int> last(kProducers, -1);
  for (int v : saved) {
    EXPECT_GT(v, last[static_cast<std::size_t>(v / kEach)]);
    last[static_cast<std::size_t>(v / kEach)] = v;
  }
}

TEST(Persistence_writer, DrainSavesBetweenPushesWithoutFlush) {
  Recorder rec;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) { return rec.save(b); });
  Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    w->push(7);
    wait_for([&] { return rec.saved().size() == 1; });
    w->push(8);
    wait_for([&] { return rec.saved().size() == 2; });
    w->flush_sync();
  });
  EXPECT_EQ(rec.batches, (Batches{{7}, {8}}));
}

TEST(Persistence_writer, FailuresAreLoggedOnceWithTheirPathLabel) {
  Recorder rec;
  rec.fail = true;
  std::atomic<bool> entered = false, release = false;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) {
    // Hold the first batch until the scope asks its daemons to stop.
    if (!entered.exchange(true)) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rec.save(b);
  });
  Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    set_when_daemons_stop(scope, release);
    w->push(1);
    wait_for([&] { return entered.load(); });
    w->push(2);
    w->push(3);
  });
  EXPECT_EQ(rec.batches, (Batches{{1}, {2, 3}}));
  EXPECT_FALSE(w->running());
  // Stopped by its scope, the writer still accepts; flush_sync saves the rest.
  w->push(4);
  w->flush_sync();
  EXPECT_EQ(rec.batches, (Batches{{1}, {2, 3}, {4}}));
  EXPECT_EQ(rec.errors, (std::vector<std::string>{
                            "persistence_writer: save failed: Internal: boom",
                            "persistence_writer:cancel  save failed: Internal: boom",
                            "persistence_writer:flush_sync  save failed: Internal: boom",
                        }));
}

TEST(Persistence_writer, RaisingSaveIsAFailedSaveNotAScopeFailure) {
  Recorder rec;
  std::atomic<int> calls = 0;
  auto w = Persistence_writer::create<int>([&](const std::vector<int>& b) -> Result<void> {
    if (calls++ == 0) throw std::runtime_error("disk on fire");
    return rec.save(b);
  });
  EXPECT_NO_THROW(Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    w->push(1);
    wait_for([&] { return calls.load() == 1; });
    w->push(2);
    wait_for([&] { return rec.saved().size() == 1; });
    w->flush_sync();
  }));
  EXPECT_EQ(rec.batches, (Batches{{2}}));
  EXPECT_EQ(rec.errors, std::vector<std::string>{"persistence_writer: save failed: Internal: disk on fire"});
}

TEST(Persistence_writer, BatchTakenBeforeAStopIsStillSaved) {
  // The drain thread waits for the store's lock (held elsewhere) when its
  // scope asks it to stop: the batch it holds must still reach the store.
  Recorder rec;
  Fiber_mutex store;
  std::atomic<bool> holding = false, release = false;
  std::thread holder([&] {
    store.with_read([&] {
      holding = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  wait_for([&] { return holding.load(); });
  auto w = Persistence_writer::create<int>(
      [&](const std::vector<int>& b) { return store.with_write([&] { return rec.save(b); }); });
  Scope::run([&](Scope& scope) {
    w->start_drain_fiber(scope);
    set_when_daemons_stop(scope, release);
    w->push(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  holder.join();
  EXPECT_EQ(rec.batches, (Batches{{1}}));
}

}  // namespace
}  // namespace vey
