// Approval deadlines: one timer thread per runtime serves every deadline in
// time order, and the pending writes' retries between them.
#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/workflow_drivers_internal.hpp"

namespace vey::Runtime::drivers {

void disarm_locked(workflow_background& b, const std::string& run_id) {
  auto it = b.armed.find(run_id);
  if (it == b.armed.end()) return;
  b.queue.erase({it->second.deadline, it->second.generation});
  b.armed.erase(it);
}

void expire(t& rt, const std::string& run_id, std::uint64_t generation) {
  auto& b = bg(rt);
  std::lock_guard finishing(b.finish_m);
  std::int64_t suspension = 0;
  std::optional<error_category> lost;
  {
    std::lock_guard lock(b.m);
    auto it = b.armed.find(run_id);
    if (b.closing || it == b.armed.end() || it->second.generation != generation) return;
    suspension = it->second.suspension;
    b.armed.erase(it);
    if (auto held = b.suspensions.find(run_id); held != b.suspensions.end() && held->second.suspension == suspension)
      lost = held->second.lost;
  }
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (run && std::holds_alternative<workflow_status::Wf_suspended>(run->status)) {
    const error_category failure = lost ? *lost : error_category::Timeout{};
    auto landed = land_pending_write(rt, run_id, lock_wait::Brief);
    auto claimed = landed ? claim_stored(rt, run_id, suspension, workflow_status::Wf_failed{failure})
                          : Result<bool>(std::unexpected(landed.error()));
    if (!claimed) {
      arm_deadline(rt, run_id, Clock::now() + kDeadlineRetry, suspension);
      return;
    }
    if (*claimed) {
      W::remove(run_id);
      {
        std::lock_guard lock(b.m);
        b.suspensions.erase(run_id);
      }
      if (!lost) rt.publish(Types::event::Approval_timeout{});
      fail_run(rt, run_id, run->workflow_id, failure);
      return;
    }
  }
  W::remove(run_id);
}

namespace {

using due_deadlines = std::vector<std::pair<std::string, std::uint64_t>>;

// Takes the deadlines due by `now` off the queue (with m held): each run's
// id and its deadline's generation, earliest first.
due_deadlines take_due_locked(workflow_background& b, workflow_background::clock::time_point now) {
  due_deadlines due;
  while (!b.queue.empty() && b.queue.begin()->second.at <= now) {
    due.emplace_back(b.queue.begin()->second.run_id, b.queue.begin()->first.second);
    b.queue.erase(b.queue.begin());
  }
  return due;
}

// When the timer has work next: the earliest deadline or the next round of
// pending writes (with m held).
std::optional<workflow_background::clock::time_point> next_work_locked(const workflow_background& b) {
  std::optional<workflow_background::clock::time_point> next = b.retry_at;
  if (!b.queue.empty() && (!next || b.queue.begin()->second.at < *next)) next = b.queue.begin()->second.at;
  return next;
}

// The timer thread: expires every deadline as it comes due, and tries the
// pending writes of runs' states again, until close.
void serve_deadlines(t& rt) {
  auto& b = bg(rt);
  const auto stop = current_stop_token();
  for (;;) {
    due_deadlines due;
    bool retry = false;
    {
      std::unique_lock lock(b.m);
      for (;;) {
        if (b.closing || stop.stop_requested()) return;
        const auto next = next_work_locked(b);
        if (next && *next <= workflow_background::clock::now()) break;
        // Until then, or until something comes before it.
        auto changed = [&] { return b.closing || next_work_locked(b) != next; };
        if (next)
          b.cv.wait_until(lock, stop, *next, changed);
        else
          b.cv.wait(lock, stop, changed);
      }
      const auto now = workflow_background::clock::now();
      due = take_due_locked(b, now);
      if (b.retry_at && *b.retry_at <= now) {
        b.retry_at.reset();
        retry = true;
      }
    }
    for (const auto& [run_id, generation] : due) expire(rt, run_id, generation);
    if (retry) retry_writes(rt, false);
  }
}

}  // namespace

bool between_steps(t& rt) {
  auto& b = bg(rt);
  const auto stop = current_stop_token();
  due_deadlines due;
  {
    std::lock_guard lock(b.m);
    if (b.closing || stop.stop_requested()) return false;
    due = take_due_locked(b, workflow_background::clock::now());
  }
  for (const auto& [run_id, generation] : due) expire(rt, run_id, generation);
  std::lock_guard lock(b.m);
  return !b.closing && !stop.stop_requested();
}

void start_timer(t& rt) {
  auto& b = bg(rt);
  {
    std::lock_guard lock(b.m);
    if (b.closing || std::exchange(b.timer_started, true)) return;
  }
  try {
    fork_counted(rt, true, serve_deadlines);
  } catch (const std::exception& e) {
    // Without a thread nothing fires; the next deadline or write tries again.
    Log::error(fmt::format("approval timer could not start: {}", e.what()));
    std::lock_guard lock(b.m);
    b.timer_started = false;
  }
}

std::optional<std::uint64_t> arm_deadline(t& rt, const std::string& run_id, double deadline,
                                          std::int64_t suspension) {
  auto& b = bg(rt);
  const auto remaining = W::time_left(deadline, Clock::now());
  const auto at = workflow_background::clock::now() + duration_from_seconds(remaining.value_or(0));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(b.m);
    disarm_locked(b, run_id);
    if (b.closing || !remaining) return std::nullopt;
    generation = ++b.generation;
    b.armed[run_id] = {deadline, generation, suspension};
    auto placed = b.queue.emplace(std::pair{deadline, generation}, workflow_background::queued{at, run_id}).first;
    if (placed == b.queue.begin()) b.cv.notify_all();
  }
  start_timer(rt);
  return generation;
}

}  // namespace vey::Runtime::drivers
