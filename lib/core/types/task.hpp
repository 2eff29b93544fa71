// Tasks: one unit of scheduled work, its input and status, the table of
// allowed status changes with its check, and the completion record. Plain
// immutable values and pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/types/agent.hpp"
#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "core/types/ids.hpp"

namespace vey::Types {

// The last three are terminal.
#define VEY_NAMES_task_status(N) \
  N(Pending) N(Scheduled) N(Running) N(Waiting_input) N(Suspended) N(Completed) N(Failed) N(Cancelled)
VEY_NAMES(task_status)
VEY_CONVERTERS(task_status)

#define VEY_NAMES_task_type(N) N(Agent_call) N(Tool_call) N(Human_approval) N(Workflow)
VEY_NAMES(task_type)
VEY_CONVERTERS(task_type)

// What a task is to do. `arguments` is any JSON value, null included;
// `timeout` in seconds; `variables` keep their order and repeated names.
#define VEY_CTORS_task_input(C0, C, R, F)                                             \
  R(Agent_input, F(std::string, agent_id) F(std::string, message))                    \
  R(Tool_input, F(std::string, tool_name) F(Json, arguments))                         \
  R(Approval_input, F(std::string, prompt) F(double, timeout)                         \
                        F(std::vector<std::string>, allowed_roles))                   \
  R(Workflow_input, F(std::string, workflow_id) F(json_pairs, variables))
VEY_VARIANT(task_input)
VEY_CONVERTERS(task_input)

// When a task is to run: at a time (`At`) or after a delay in seconds
// (`Delay`, what retry scheduling stores).
#define VEY_CTORS_task_schedule(C0, C, R, F) \
  C(At, F(double, time))                     \
  C(Delay, F(double, seconds))
VEY_VARIANT(task_schedule)
VEY_FORM_LINK(task_schedule)

// How a task's dependencies are judged.
#define VEY_NAMES_depend_mode(N) N(All_complete) N(All_success) N(Any_success)
VEY_NAMES(depend_mode)
VEY_FORM_LINK(depend_mode)

// A scheduled work item. Created with status Pending, priority 5, timeout
// 300.0 s, depend_mode All_success, retry_count 0 and nothing else set.
// Times in seconds since the epoch; `timeout` in seconds.
#define VEY_FIELDS_task_state(F)                      \
  F(Task_id, id)                                      \
  F(task_input, input)                                \
  F(task_status, status)                              \
  F(std::optional<Task_id>, parent_id)                \
  F(std::optional<Workflow_run_id>, workflow_run_id)  \
  F(std::int64_t, priority)                           \
  F(std::optional<task_schedule>, schedule)           \
  F(double, timeout)                                  \
  F(std::optional<Types::retry_policy>, retry_policy) \
  F(std::int64_t, retry_count)                        \
  F(std::vector<Task_id>, dependencies)               \
  F(Types::depend_mode, depend_mode)                  \
  F(double, created_at)                               \
  F(double, updated_at)                               \
  F(std::optional<Json>, output)                      \
  F(std::optional<error_category>, error)
VEY_RECORD(task_state)
VEY_CONVERTERS(task_state)

// The allowed (from, to) status changes, in their fixed order.
extern const std::span<const std::pair<task_status, task_status>> valid_transitions;

// The status's name exactly as declared ("Waiting_input").
std::string status_to_string(task_status status);

// Success when `from` may change to `to`; otherwise, checked in this order,
// "Self-transition not allowed: <from>", "Terminal state cannot transition:
// <from>" or "Invalid transition: <from> -> <to>".
std::expected<void, std::string> validate_transition(task_status from, task_status to);

// How a task ended. `elapsed` in seconds.
struct task_completion {
  Task_id task_id;
  std::expected<Json, error_category> result;
  double elapsed = 0.0;
  bool operator==(const task_completion&) const = default;
};

// {"task_id": text, "result": {"Ok": value} or {"Error": category},
// "elapsed": float}.
Json task_completion_to_json(const task_completion& value);
// Reads that form, ignoring other keys and taking the first occurrence of a
// key. Refusals, the first in the order task_id, result, elapsed:
// "task_completion: expected object", "task_completion: missing task_id",
// "task_completion: invalid task_id", "task_completion: invalid result",
// "task_completion: invalid error category", "task_completion: invalid elapsed".
std::expected<task_completion, std::string> task_completion_of_json(const Json& json);

}  // namespace vey::Types
