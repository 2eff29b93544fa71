/*
 * Texts enter at the back of a deque and leave together in one drain, with the mutex held for each
 * change to the deque. The size is brought back within capacity before the lock is released, so no
 * other caller sees an overfull queue. Warnings are logged after the lock is released, so logging
 * never holds up other callers.
 */
#include "core/engine/steering_queue.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vey {

std::shared_ptr<Steering_queue> Steering_queue::create(std::size_t capacity) {
  return std::make_shared<Steering_queue>(capacity);
}

void Steering_queue::enqueue(std::string text) {
  bool refused = false;
  std::size_t excess = 0;
  {
    std::lock_guard l(m_);
    // Checked under the lock so that no text slips in once close() returned.
    refused = closed();
    if (!refused) {
      messages_.push_back(std::move(text));
      if (messages_.size() > capacity_) {
        // Each call adds one text to a queue already within bounds: with capacity 3, a fourth text
        // gives excess 1 and the front one goes.
        excess = messages_.size() - capacity_;
        messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(excess));
        dropped_.fetch_add(static_cast<std::int64_t>(excess), std::memory_order_acq_rel);
      }
    }
  }
  if (refused) {
    Log::warn("Steering_queue: enqueue on closed queue, message dropped");
  } else if (excess > 0) {
    Log::warn(fmt::format("Steering_queue: dropped {} old message(s) (capacity={})", excess, capacity_));
  }
}

std::vector<std::string> Steering_queue::drain_all() {
  std::lock_guard l(m_);
  std::vector<std::string> out(std::make_move_iterator(messages_.begin()),
                               std::make_move_iterator(messages_.end()));
  // Moving out leaves emptied strings behind, which count() would still include.
  messages_.clear();
  return out;
}

bool Steering_queue::has_items() const {
  std::lock_guard l(m_);
  return !messages_.empty();
}

std::size_t Steering_queue::count() const {
  std::lock_guard l(m_);
  return messages_.size();
}

void Steering_queue::close() {
  std::lock_guard l(m_);
  closed_.store(true, std::memory_order_release);
}

}  // namespace vey
