/*
 * Checks task status changes against one fixed table and converts completion records to and from
 * JSON, while the macros at the top cover the other types. validate_transition refuses self and
 * terminal moves before it searches the table, which is also exported as valid_transitions.
 * task_completion_of_json checks one member at a time and returns at the first refusal, leaving
 * the nested result to read_result. Nothing here keeps mutable state.
 */
#include "core/types/task.hpp"

#include <algorithm>
#include <array>

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_NAMES(task_status)
VEY_JSON_NAMES(task_type)
VEY_JSON_VARIANT(task_input)
VEY_JSON_VARIANT_SET(task_schedule)
VEY_JSON_NAMES_SET(depend_mode)
VEY_JSON_RECORD(task_state)

namespace {

using S = task_status;
// The count must match the list: extra pairs do not compile, and missing ones leave
// value-initialized pairs at the end.
constexpr std::array<std::pair<S, S>, 18> kTransitions{{
    {S::Pending, S::Scheduled},
    {S::Pending, S::Cancelled},
    {S::Scheduled, S::Running},
    {S::Scheduled, S::Cancelled},
    {S::Running, S::Waiting_input},
    {S::Running, S::Suspended},
    {S::Running, S::Completed},
    {S::Running, S::Failed},
    {S::Running, S::Cancelled},
    {S::Waiting_input, S::Running},
    {S::Waiting_input, S::Completed},
    {S::Waiting_input, S::Failed},
    {S::Waiting_input, S::Cancelled},
    {S::Suspended, S::Scheduled},
    {S::Suspended, S::Running},
    {S::Suspended, S::Completed},
    {S::Suspended, S::Failed},
    {S::Suspended, S::Cancelled},
}};

// No pair in kTransitions starts from one of these, and adding one would change nothing, since
// validate_transition refuses them before its search.
bool is_terminal(task_status s) {
  return s == S::Completed || s == S::Failed || s == S::Cancelled;
}

}  // namespace

const std::span<const std::pair<task_status, task_status>> valid_transitions{kTransitions};

std::string status_to_string(task_status status) {
  // The enumerator's value is the index and is not range-checked here, so `status` must be a
  // declared enumerator.
  return std::string(task_status_json_form::names[static_cast<std::size_t>(status)]);
}

std::expected<void, std::string> validate_transition(task_status from, task_status to) {
  // Tested first, so Completed to Completed is reported as a self-transition, not as a terminal
  // state.
  if (from == to) return std::unexpected("Self-transition not allowed: " + status_to_string(from));
  if (is_terminal(from))
    return std::unexpected("Terminal state cannot transition: " + status_to_string(from));
  // Pending to Running, for example, is not listed and falls through to the last error; the task
  // has to pass through Scheduled.
  if (std::find(kTransitions.begin(), kTransitions.end(), std::pair{from, to}) != kTransitions.end())
    return {};
  return std::unexpected("Invalid transition: " + status_to_string(from) + " -> " +
                         status_to_string(to));
}

// --- task_completion: a form of its own --------------------------------------------

Json task_completion_to_json(const task_completion& value) {
  Json result = value.result ? Json::object({{"Ok", *value.result}})
                             : Json::object({{"Error", error_category_to_json(value.result.error())}});
  return Json::object({{"task_id", Task_id::to_json(value.task_id)},
                       {"result", std::move(result)},
                       {"elapsed", Json(value.elapsed)}});
}

namespace {

// The value of the first member named `key`, or null.
const Json* first_member(const Json::Object& members, std::string_view key) {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// The outer error means the JSON was refused; the inner one is a task failure that was read
// correctly.
std::expected<std::expected<Json, error_category>, std::string> read_result(const Json* json) {
  // Exactly one member is required, so front() is valid below and an object holding both "Ok" and
  // "Error" is refused.
  if (!json || !json->is_object() || json->size() != 1)
    return std::unexpected(std::string("task_completion: invalid result"));
  const auto& [key, value] = json->as_object().front();
  if (key == "Ok") return std::expected<Json, error_category>(value);
  if (key == "Error") {
    auto category = error_category_of_json(value);
    if (!category) return std::unexpected(std::string("task_completion: invalid error category"));
    return std::expected<Json, error_category>(std::unexpect, std::move(*category));
  }
  return std::unexpected(std::string("task_completion: invalid result"));
}

}  // namespace

std::expected<task_completion, std::string> task_completion_of_json(const Json& json) {
  if (!json.is_object()) return std::unexpected(std::string("task_completion: expected object"));
  const Json::Object& members = json.as_object();

  const Json* id = first_member(members, "task_id");
  if (!id) return std::unexpected(std::string("task_completion: missing task_id"));
  if (!id->is_string()) return std::unexpected(std::string("task_completion: invalid task_id"));

  auto result = read_result(first_member(members, "result"));
  if (!result) return std::unexpected(std::move(result.error()));

  const Json* elapsed = first_member(members, "elapsed");
  // Integers are accepted too, so an elapsed of 3 reads as 3.0.
  if (!elapsed || !(elapsed->is_int() || elapsed->is_float()))
    return std::unexpected(std::string("task_completion: invalid elapsed"));

  return task_completion{*Task_id::of_json(*id), std::move(*result), elapsed->number_as_double()};
}

}  // namespace vey::Types
