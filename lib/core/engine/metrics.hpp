// Six counters of one runtime or one invocation. Every member may be called
// from any thread at any time: each counter is an atomic cell of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vey {

class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Fresh counters, all 0, shared by whoever holds the pointer.
  static std::shared_ptr<Metrics> empty();

  void incr_llm() noexcept;
  void incr_task_completed() noexcept;
  void incr_task_failed() noexcept;
  void incr_tool_invocations() noexcept;
  void incr_events_published() noexcept;
  void incr_events_dropped() noexcept;

  // ("llm_requests_total", n), ("task_completed_total", n),
  // ("task_failed_total", n), ("tool_invocations_total", n),
  // ("events_published_total", n), ("events_dropped_total", n), in this
  // order, each read on its own.
  std::vector<std::pair<std::string, std::int64_t>> snapshot() const;

  // Adds each counter of `source` to the same counter of `target` with one
  // atomic addition per counter, so that no concurrent increment of the
  // target is lost. `source` is unchanged.
  static void merge_into(Metrics& target, const Metrics& source) noexcept;

 private:
  std::atomic<std::int64_t> llm_requests_total_{0};
  std::atomic<std::int64_t> task_completed_total_{0};
  std::atomic<std::int64_t> task_failed_total_{0};
  std::atomic<std::int64_t> tool_invocations_total_{0};
  std::atomic<std::int64_t> events_published_total_{0};
  std::atomic<std::int64_t> events_dropped_total_{0};
};

}  // namespace vey
