// A bounded queue of user texts that the host adds while an agent runs.
// Every member may be called from any thread: the texts are guarded by a
// mutex, the drop count and the closed flag are atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vey {

class Steering_queue {
 public:
  static constexpr std::size_t default_capacity = 100;

  // An empty, open queue keeping at most `capacity` texts.
  explicit Steering_queue(std::size_t capacity = default_capacity) : capacity_(capacity) {}
  Steering_queue(const Steering_queue&) = delete;
  Steering_queue& operator=(const Steering_queue&) = delete;

  static std::shared_ptr<Steering_queue> create(std::size_t capacity = default_capacity);

  // Appends `text`. Over capacity, the oldest texts are dropped so that the
  // newest always survives; they are counted in dropped() and a warning is
  // logged. On a closed queue the text is dropped with a warning (not
  // counted).
  void enqueue(std::string text);
  // Every queued text, oldest first; the queue is left empty.
  std::vector<std::string> drain_all();
  bool has_items() const;
  std::size_t count() const;
  // Refuses further texts; what is queued stays. Idempotent.
  void close();

  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  std::int64_t dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex m_;
  std::deque<std::string> messages_;  // guarded by m_; oldest first
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace vey
