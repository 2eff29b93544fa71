// For tests of ordering and limits under load: threads that keep the cores
// busy, and a probe that records the order in which bodies begin and the
// most that ran at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace vey::test {

// Threads that spin until destroyed, so that the threads under test lose
// their core at arbitrary points.
class Busy_threads {
 public:
  explicit Busy_threads(int count = 4) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~Busy_threads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Busy_threads(const Busy_threads&) = delete;
  Busy_threads& operator=(const Busy_threads&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Bodies call visit(i): it records i, counts the body in for a moment and
// out again. Thread-safe.
class Turn_probe {
 public:
  void visit(int i, std::chrono::microseconds stay = std::chrono::microseconds(200)) {
    {
      std::lock_guard l(m_);
      order_.push_back(i);
      threads_.push_back(std::this_thread::get_id());
      most_ = std::max(most_, ++inside_);
    }
    std::this_thread::sleep_for(stay);
    std::lock_guard l(m_);
    --inside_;
  }
  std::vector<int> order() const {
    std::lock_guard l(m_);
    return order_;
  }
  int most() const {
    std::lock_guard l(m_);
    return most_;
  }
  // How many threads ran bodies.
  std::size_t threads() const {
    std::lock_guard l(m_);
    auto ids = threads_;
    std::sort(ids.begin(), ids.end());
    return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  }

 private:
  mutable std::mutex m_;
  std::vector<int> order_;                 // guarded by m_
  std::vector<std::thread::id> threads_;   // guarded by m_
  int inside_ = 0;                         // guarded by m_
  int most_ = 0;                           // guarded by m_
};

}  // namespace vey::test
