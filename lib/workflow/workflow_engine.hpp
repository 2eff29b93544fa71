// The workflow engine: runs the step tree of a workflow definition, suspends
// at human-approval steps with a checkpoint, and resumes from one.
//
// Threads. A step runs on the calling thread; Parallel branches run on
// threads forked into the scope of the context's cancellation token, all
// started before any is awaited and admitted first come, first served by a
// semaphore of the context's parallel limit. The run registry is
// process-wide, shared by every runtime, and guarded by its own mutex. The
// context's functions may be called from several branch threads at once.
//
// Control. Besides results, three exceptions leave a step: Workflow_suspended
// (a human-approval step with a run id), Engine::Approval_pending (an agent
// step's tool waits for a decision; a Parallel branch absorbs it) and
// Cancelled (the token was flagged). Run_refused ends a whole run whatever
// its failure policy.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/agent_config.hpp"
#include "core/engine/agent_loop.hpp"
#include "core/engine/cancellation.hpp"
#include "core/engine/llm_service.hpp"
#include "core/engine/tool_registry.hpp"
#include "core/types/error.hpp"
#include "core/types/workflow.hpp"
#include "core/workspace/workspace.hpp"
#include "platform/json.hpp"

namespace vey::Workflow_engine {

using step_path = std::vector<std::int64_t>;

// A definition as the runtime keeps it. `on_complete` is called when a run of
// it ends (success, partial or failed); absent: nothing.
struct registered_workflow {
  Types::workflow_def def;
  std::function<void(const Types::workflow_result&)> on_complete{};
};

// --- Run registry ------------------------------------------------------------

// A run waiting at a human-approval step: its deadline (seconds since the
// epoch) and the stop token of the scope its run worked in.
struct registry_entry {
  double deadline = 0;
  std::stop_token stop{};
};

// Inserts or replaces the run's entry.
void record(const std::string& run_id, double deadline, std::stop_token stop);
std::optional<registry_entry> lookup(const std::string& run_id);
// Removes the entry if present.
void remove(const std::string& run_id);
double deadline_of(const registry_entry& entry);
std::stop_token switch_of(const registry_entry& entry);

// now + seconds, saturated: a huge or infinite timeout gives a far deadline,
// never an overflow or NaN (NaN and negatives count as 0).
double deadline_after(double now, double seconds);

// --- Suspension ----------------------------------------------------------------

// A run stopped at a human-approval step: the prompt for the approver, the
// roles that may approve (absent: anyone) and where to resume.
class Workflow_suspended final : public std::exception {
 public:
  Workflow_suspended(std::string prompt, std::optional<std::vector<std::string>> allowed_roles,
                     Types::workflow_checkpoint checkpoint);
  const std::string& prompt() const noexcept { return prompt_; }
  const std::optional<std::vector<std::string>>& allowed_roles() const noexcept { return roles_; }
  const Types::workflow_checkpoint& checkpoint() const noexcept { return checkpoint_; }
  const char* what() const noexcept override;  // "workflow suspended"

 private:
  std::string prompt_;
  std::optional<std::vector<std::string>> roles_;
  Types::workflow_checkpoint checkpoint_;
};

// A failure that ends the whole run, whatever its failure policy: a
// suspension that could never be resumed (inside a sub-workflow).
class Run_refused final : public std::exception {
 public:
  explicit Run_refused(Types::error_category error);
  const Types::error_category& error() const noexcept { return error_; }
  const char* what() const noexcept override;

 private:
  Types::error_category error_;
  std::string text_;
};

// --- Execution context -----------------------------------------------------------

// What the parallel approval callback answers: go on with the branch's
// suspended marker (carrying the key the approval was stored under, when it
// was stored), or block the whole run.
struct parallel_answer {
  bool block = false;
  std::optional<std::string> persist_id{};
};
using parallel_approval_callback = std::function<parallel_answer(const Engine::Approval_pending::info&)>;

// Where an agent step of the run paused for a tool approval (the path of the
// innermost Agent_call); shared by the copies of one run's context.
struct pause_site {
  void set(step_path path);
  std::optional<step_path> get() const;

 private:
  mutable std::mutex m_;
  std::optional<step_path> path_;  // guarded by m_
};

// What every step receives. Steps never change it: a step that needs other
// values hands a changed copy to its children.
struct execution_context {
  Types::json_pairs variables;
  Cancellation::token token;
  std::function<std::optional<Engine::agent_config>(const std::string&)> agent_lookup;
  std::function<std::optional<Types::tool_descriptor>(const std::string&)> tool_lookup;
  Engine::llm_service model;
  std::shared_ptr<const Tool_registry> registry;
  // Branches of a Parallel allowed at once; below 1 a Parallel step fails.
  std::int64_t parallel_limit = 4;
  Types::failure_policy failure_policy = Types::failure_policy::Fail_fast{};
  std::function<std::optional<registered_workflow>(const std::string&)> workflow_lookup;
  // Called by Sequential steps after each step with its path and output
  // (null for a step that failed under Continue_on_failure). Empty: none.
  std::function<void(const step_path&, const Json&)> checkpoint_callback{};
  // Absent: human-approval steps approve at once.
  std::optional<std::string> run_id{};
  std::function<std::optional<std::string>()> workflow_id{};
  Workspace::t workspace;
  std::vector<std::pair<std::string, Workspace::t>> agent_workspaces{};
  std::vector<std::pair<std::string, Engine::approval_handler>> agent_approval_handlers{};
  // A tool registry for a branch's own workspace. Empty: the context's.
  std::function<std::shared_ptr<const Tool_registry>(const Workspace::t&)> registry_builder{};
  parallel_approval_callback parallel_approval{};
  // The agent loop's settings that agent steps start from (host lock,
  // network); each step sets nothing else.
  Engine::run_options run_base{};
  std::shared_ptr<pause_site> paused_at = std::make_shared<pause_site>();
};

// --- Checkpoints and templates -------------------------------------------------

Types::workflow_checkpoint make_checkpoint(const step_path& path, const execution_context& context,
                                           std::vector<Json> step_results = {},
                                           std::optional<std::vector<std::string>> allowed_roles = std::nullopt);

// null ""; booleans "true"/"false"; integers their digits; floats "%.12g"
// with "." appended when only digits and a sign remain; strings unquoted;
// arrays and objects their indented JSON.
std::string json_value_to_string(const Json& value);
// Each pair in list order replaces every "{{name}}" in the current text, in
// one pass that resumes after what it inserted.
std::string substitute(std::string_view text, const Types::json_pairs& variables);
// Strings substituted, arrays and object values substituted in place (member
// names unchanged), other values unchanged.
Json json_substitute(const Types::json_pairs& variables, const Json& value);
// Leaves of objects and arrays under dotted names ("a.b.0"); a scalar under
// the empty prefix gives nothing.
Types::json_pairs flatten_json(const std::string& prefix, const Json& value);

// "Agent_call", "Tool_call", "Parallel", "Sequential", "Conditional",
// "Map_reduce", "Human_approval", "Sub_workflow".
std::string step_type_name(const Types::workflow_step& step);
// "1.0.2".
std::string dotted(const step_path& path);

// The path of a human-approval step inside a Parallel or Map_reduce (which
// could never resume), or none.
std::optional<step_path> unresumable_approval(const Types::workflow_step& root);
// The step at `path` below `root`, or none.
std::optional<Types::workflow_step> step_at(const Types::workflow_step& root, const step_path& path);

// --- Steps ---------------------------------------------------------------------

Result<Json> execute_step(const step_path& path, const execution_context& context, const Types::workflow_step& step);
Result<Json> execute_sequential(const step_path& path, std::int64_t first, const execution_context& context,
                                const std::vector<Types::Box<Types::workflow_step>>& steps);
Result<Json> execute_parallel(const step_path& path, const execution_context& context,
                              const std::vector<Types::Box<Types::workflow_step>>& steps);
Result<Json> execute_map_reduce(const step_path& path, const execution_context& context, const std::string& over,
                                const Types::workflow_step& step, Types::reduce_strategy reduce);
Result<Json> apply_reduce(Types::reduce_strategy reduce, const std::vector<Json>& outputs);

// {"status": "suspended", "agent_id", "tool_name", "run_id", "expires_at"},
// then "persist_id" when the approval was stored.
Json suspended_marker(const std::string& run_id, const std::string& agent_id, const std::string& tool_name,
                      double expires_at, const std::optional<std::string>& persist_id = std::nullopt);

// Runs the definition's root step with the context unchanged. Success:
// outputs [("result", output)]; an error under Continue_on_failure: a
// Partial result; under the other policies the error (on_complete still sees
// a Failed result). Suspension, approval pauses and cancellation pass.
Result<Types::workflow_result> execute_workflow(const execution_context& context,
                                                const registered_workflow& workflow);

// Continues the run stopped at `checkpoint`: the context's variables become
// the checkpoint's, and the walk goes down its step path through Sequential
// and Conditional steps to the approval step, then runs what follows.
Result<Json> resume_from_checkpoint(const execution_context& context, const Types::workflow_step& root,
                                    const Types::workflow_checkpoint& checkpoint);
Result<Json> resume_step(const step_path& walked, const execution_context& context, const Types::workflow_step& step,
                         const step_path& remaining);

}  // namespace vey::Workflow_engine
