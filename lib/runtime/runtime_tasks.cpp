// The runtime's task operations.
#include <fmt/format.h>

#include <cmath>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/runtime_workflows.hpp"

namespace vey::Runtime {

using Types::error_category;
using Types::task_status;

namespace {

// Drops the fraction, so 12.9 becomes 12 and two changes within one second carry the same time.
double whole_seconds_now() { return std::floor(Clock::now()); }

void save(t& rt, const Types::task_state& task) {
  if (auto saved = rt.services.persistence.save_task_state(task); !saved)
    Log::error("save_task_state failed: " + string_of_error_category(saved.error()));
}

// A failed load is logged and then looks like an absent task, so cancel_task answers "Task not
// found" for both.
std::optional<Types::task_state> load(t& rt, const Types::Task_id& id) {
  auto loaded = rt.services.persistence.load_task_state(id);
  if (!loaded) {
    Log::error("load_task_state failed: " + string_of_error_category(loaded.error()));
    return std::nullopt;
  }
  return *loaded;
}

// The table is set first and a failed save is only logged, so the table can be ahead of the
// database.
void store(t& rt, Types::task_state task) {
  Types::htbl_set(rt.tasks, Types::Task_id::to_string(task.id), task);
  save(rt, task);
}

}  // namespace

Types::Task_id submit_task(t& rt, Types::task_input input, std::int64_t priority, double timeout) {
  // Read once, so created_at and updated_at start out equal.
  const double now = whole_seconds_now();
  Types::task_state task{
      .id = Types::Task_id::create(),
      .input = std::move(input),
      .status = task_status::Pending,
      .parent_id = std::nullopt,
      .workflow_run_id = std::nullopt,
      .priority = priority,
      .schedule = std::nullopt,
      .timeout = timeout,
      .retry_policy = std::nullopt,
      .retry_count = 0,
      .dependencies = {},
      .depend_mode = Types::depend_mode::All_success,
      .created_at = now,
      .updated_at = now,
      .output = std::nullopt,
      .error = std::nullopt,
  };
  store(rt, task);
  return task.id;
}

std::optional<task_status> get_task_status(t& rt, const Types::Task_id& id) {
  if (auto task = Types::htbl_get(rt.tasks, Types::Task_id::to_string(id))) return task->status;
  // The stored task is only read here; unlike cancel_task, this does not bring it into the table.
  if (auto stored = load(rt, id)) return stored->status;
  return std::nullopt;
}

Result<void> cancel_task(t& rt, const Types::Task_id& id) {
  auto task = Types::htbl_get(rt.tasks, Types::Task_id::to_string(id));
  // A task known only to the database can be cancelled too, and store then puts it into the table.
  if (!task) task = load(rt, id);
  if (!task) return std::unexpected(error_category::Invalid_input{"Task not found"});
  // This changes a local copy; nothing is visible to others until store runs.
  task->status = task_status::Cancelled;
  task->updated_at = whole_seconds_now();
  store(rt, *task);
  return {};
}

Result<void> approve_task(t& rt, const Types::Task_id& id) {
  auto task = Types::htbl_get(rt.tasks, Types::Task_id::to_string(id));
  if (!task) return std::unexpected(error_category::Invalid_input{"Task not found"});
  // Approving twice is refused: the first approval leaves the task Scheduled, which fails this
  // check.
  if (task->status != task_status::Waiting_input)
    return std::unexpected(error_category::Invalid_input{"Task is not waiting for approval"});
  task->status = task_status::Scheduled;
  task->updated_at = whole_seconds_now();
  store(rt, *task);
  return {};
}

}  // namespace vey::Runtime
