// Workflows: the step tree of a definition, what a run does when a step fails,
// the definition itself, and the values of a running or finished run (result,
// checkpoint, status, run record). Plain immutable values, safe to share
// between threads; the converters are pure.
//
// Step trees and their conditions may be as deep as the JSON reader admits:
// reading, writing, comparing, copying and destroying them is safe at that
// depth on any thread (see Box in form.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "core/types/ids.hpp"
#include "core/types/tools.hpp"

namespace vey::Types {

// --- Definitions ------------------------------------------------------------------

// How a Map_reduce step combines the results of its successful runs.
#define VEY_NAMES_reduce_strategy(N) N(First_success) N(Collect_all) N(Majority)
VEY_NAMES(reduce_strategy)
VEY_FORM_LINK(reduce_strategy)

// One node of a workflow's step tree.
// Agent_call: `prompt_template` holds "{{variable}}" placeholders; a present
//   `response_schema` asks for a structured answer (left out of the JSON form
//   when absent, and read as absent when its key is missing).
// Tool_call: `input` is any JSON value, null included.
// Parallel / Sequential: the steps, run side by side / one after another.
// Conditional: `else_step` absent succeeds with null when the condition fails.
// Map_reduce: runs `step` over the array held by the run variable `over`.
// Human_approval: `timeout` in seconds; only the approvers named in
//   `allowed_roles` may decide, so an empty list admits none.
// Sub_workflow: runs the registered workflow `workflow_id`, with `variables`
//   placed ahead of the current run variables.
#define VEY_CTORS_workflow_step(C0, C, R, F)                                        \
  R(Agent_call, F(std::string, agent_id) F(std::string, prompt_template)            \
                    F(std::optional<Json>, response_schema, json_form::omit_when_absent)) \
  R(Tool_call, F(std::string, tool_name) F(Json, input))                            \
  C(Parallel, F(std::vector<Box<workflow_step>>, steps))                              \
  C(Sequential, F(std::vector<Box<workflow_step>>, steps))                              \
  R(Conditional, F(expression, condition) F(Box<workflow_step>, then_step)          \
                     F(std::optional<Box<workflow_step>>, else_step))               \
  R(Map_reduce, F(std::string, over) F(Box<workflow_step>, step)                    \
                    F(reduce_strategy, reduce))                                     \
  R(Human_approval, F(std::string, prompt_template) F(double, timeout)              \
                        F(std::vector<std::string>, allowed_roles))                 \
  R(Sub_workflow, F(std::string, workflow_id) F(json_pairs, variables))
VEY_VARIANT(workflow_step)
VEY_CONVERTERS(workflow_step)

// What a run does when a step of a Sequential fails: stop with its error, go
// on with null as its result, or run `on_failure` in its place.
#define VEY_CTORS_failure_policy(C0, C, R, F) \
  C0(Fail_fast)                               \
  C0(Continue_on_failure)                     \
  R(Conditional, F(workflow_step, on_failure))
VEY_VARIANT(failure_policy)
VEY_CONVERTERS(failure_policy)

// A workflow. `variables` are the starting run variables; `parallel_limit`
// bounds the branches of a Parallel that run at once; `timeout` (seconds) is
// carried, not enforced; `version` is carried, not read.
#define VEY_FIELDS_workflow_def(F)              \
  F(std::string, id)                            \
  F(std::string, name)                          \
  F(std::int64_t, version)                      \
  F(workflow_step, steps)                       \
  F(json_pairs, variables)                      \
  F(Types::failure_policy, failure_policy)      \
  F(std::int64_t, parallel_limit)               \
  F(double, timeout)
VEY_RECORD(workflow_def)
VEY_CONVERTERS(workflow_def)

// Where `def` holds a number that is not finite, which its stored compact
// JSON form cannot hold, as a JSON Pointer into the object a host submits:
// "/timeout", "/variables/<name>...", "/steps...", "/failure_policy...".
// None when every number is finite.
std::optional<std::string> non_finite_number_at(const workflow_def& def);

// --- Runs -------------------------------------------------------------------------

#define VEY_NAMES_workflow_result_status(N) N(Success) N(Partial) N(Failed)
VEY_NAMES(workflow_result_status)
VEY_FORM_LINK(workflow_result_status)

// What a finished run produced. `outputs`: ("result", root output) after a
// success, else empty. `elapsed` in seconds. `metadata`: ("workflow_id", id),
// ("workflow_name", name).
#define VEY_FIELDS_workflow_result(F)          \
  F(json_pairs, outputs)                       \
  F(workflow_result_status, status)            \
  F(double, elapsed)                           \
  F(text_pairs, metadata)
VEY_RECORD(workflow_result)
VEY_CONVERTERS(workflow_result)

// A saved point of a run. `step_path`: child indices from the root step.
// `allowed_roles`: present (possibly empty, then admitting no approver) in
// the checkpoint of an approval stop; absent admits any approver.
#define VEY_FIELDS_workflow_checkpoint(F)                    \
  F(std::string, workflow_id)                                \
  F(std::vector<std::int64_t>, step_path)                    \
  F(json_pairs, variables)                                   \
  F(std::vector<Json>, step_results)                         \
  F(std::optional<std::vector<std::string>>, allowed_roles)
VEY_RECORD(workflow_checkpoint)
VEY_CONVERTERS(workflow_checkpoint)

#define VEY_CTORS_workflow_status(C0, C, R, F)        \
  C0(Wf_pending)                                      \
  C0(Wf_running)                                      \
  C(Wf_suspended, F(workflow_checkpoint, checkpoint)) \
  C(Wf_completed, F(workflow_result, result))         \
  C(Wf_failed, F(error_category, error))
VEY_VARIANT(workflow_status)
VEY_CONVERTERS(workflow_status)

// Times in seconds since the epoch.
#define VEY_FIELDS_workflow_run(F)                   \
  F(Workflow_run_id, id)                             \
  F(std::string, workflow_id)                        \
  F(workflow_status, status)                         \
  F(std::optional<workflow_checkpoint>, checkpoint)  \
  F(double, created_at)                              \
  F(double, updated_at)
VEY_RECORD(workflow_run)
VEY_CONVERTERS(workflow_run)

}  // namespace vey::Types
