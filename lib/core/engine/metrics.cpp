/*
 * Counts events in independent atomic cells: increments go through one relaxed helper, while
 * snapshots and merges read through an acquire load. Nothing ties the cells together, so totals
 * taken during concurrent updates need not belong to one moment. Merging leaves the source as it
 * was, so merging the same source twice counts it twice.
 */
#include "core/engine/metrics.hpp"

namespace vey {

namespace {

// Relaxed order is enough for a total: the addition is atomic, so no increment is lost, but it
// orders no other memory.
void incr(std::atomic<std::int64_t>& c) noexcept { c.fetch_add(1, std::memory_order_relaxed); }
std::int64_t read(const std::atomic<std::int64_t>& c) noexcept { return c.load(std::memory_order_acquire); }
void add(std::atomic<std::int64_t>& target, const std::atomic<std::int64_t>& source) noexcept {
  // The source is read once; an increment arriving there after that read is not part of this
  // merge.
  target.fetch_add(read(source), std::memory_order_acq_rel);
}

}  // namespace

std::shared_ptr<Metrics> Metrics::empty() { return std::make_shared<Metrics>(); }

void Metrics::incr_llm() noexcept { incr(llm_requests_total_); }
void Metrics::incr_task_completed() noexcept { incr(task_completed_total_); }
void Metrics::incr_task_failed() noexcept { incr(task_failed_total_); }
void Metrics::incr_tool_invocations() noexcept { incr(tool_invocations_total_); }
void Metrics::incr_events_published() noexcept { incr(events_published_total_); }
void Metrics::incr_events_dropped() noexcept { incr(events_dropped_total_); }

std::vector<std::pair<std::string, std::int64_t>> Metrics::snapshot() const {
  return {
      {"llm_requests_total", read(llm_requests_total_)},
      {"task_completed_total", read(task_completed_total_)},
      {"task_failed_total", read(task_failed_total_)},
      {"tool_invocations_total", read(tool_invocations_total_)},
      {"events_published_total", read(events_published_total_)},
      {"events_dropped_total", read(events_dropped_total_)},
  };
}

void Metrics::merge_into(Metrics& target, const Metrics& source) noexcept {
  add(target.llm_requests_total_, source.llm_requests_total_);
  add(target.task_completed_total_, source.task_completed_total_);
  add(target.task_failed_total_, source.task_failed_total_);
  add(target.tool_invocations_total_, source.tool_invocations_total_);
  add(target.events_published_total_, source.events_published_total_);
  add(target.events_dropped_total_, source.events_dropped_total_);
}

}  // namespace vey
