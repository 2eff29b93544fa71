// The workflow engine: runs the step tree of a workflow definition, suspends
// at human-approval steps with a checkpoint, and resumes from one.
//
// Threads. A step runs on the calling thread; Parallel branches run in line
// (fork_in_line) in the scope of the context's cancellation token, at most
// the context's parallel limit at once, taking their turns in branch order:
// on the thread that awaits them and on helper threads of the allowance that
// the scope's runtime shares among all its Parallels, so that Parallels
// nested to any depth hold a bounded number of threads. The run registry is
// process-wide, shared by every runtime, and guarded by its own mutex. The
// context's functions may be called from several branch threads at once.
//
// Bounds. A run's steps nest at most max_step_depth levels, counted through
// Parallel branches and sub-workflows; its steps and those of everything it
// starts number at most max_run_steps, and at most max_recursive_runs of its
// sub-workflow runs may be of a workflow already on their own call stack.
//
// Control. Besides results, three exceptions leave a step: Workflow_suspended
// (a human-approval step with a run id), Engine::Approval_pending (an agent
// step's tool waits for a decision; a Parallel branch absorbs it) and
// Cancelled (the token was flagged). Run_refused ends a whole run whatever
// its failure policy.
#pragma once

#include <atomic>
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

// What a run calls with its result when it ends.
using completion = std::function<void(const Types::workflow_result&)>;

// A definition as the runtime keeps it. `on_complete` is called when a run of
// it ends (success, partial or failed); absent: nothing.
struct registered_workflow {
  Types::workflow_def def;
  completion on_complete{};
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
// never an overflow or NaN. A timeout of 0 (NaN and negatives count as 0)
// sets no deadline: +infinity.
double deadline_after(double now, double seconds);
// The seconds from `now` until `deadline`, 0 once it has passed; none for a
// run without a deadline.
std::optional<double> time_left(double deadline, double now);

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

// --- Variables -------------------------------------------------------------------

// The run variables a step sees: an ordered list of (name, JSON value) pairs
// whose lookups take the first pair of a name. A list never changes once made
// and shares its pairs with the lists made from it: copying a list, joining
// two and hiding a name cost constant time whatever they hold, so the steps of
// a long Sequential and the elements of a Map_reduce get their variables
// without copies. Any thread may read a list at any time. Lists nested as deep
// as a Sequential is long are walked and destroyed without recursion.
class variable_list {
 public:
  struct node;
  // One pair's value, read where the list keeps it; valid while that list
  // lives.
  class value_ref {
   public:
    const Json& get() const;
    // The value, sharing the list's storage.
    std::shared_ptr<const Json> share() const;

   private:
    friend class variable_list;
    // `value` inside what `owner` holds, or the array `made` builds.
    value_ref(const Json* value, const std::shared_ptr<const Json>* owner, const node* made)
        : value_(value), owner_(owner), made_(made) {}
    const Json* value_;
    const std::shared_ptr<const Json>* owner_;
    const node* made_;
  };
  using shared_pairs = std::vector<std::pair<std::string, std::shared_ptr<const Json>>>;

  variable_list() = default;
  // The pairs, in order.
  variable_list(Types::json_pairs pairs);  // NOLINT(google-explicit-constructor): a list of pairs is one
  // Pairs whose values are shared with their owners, not copied.
  static variable_list shared(shared_pairs pairs);
  // One pair: (name, the array of the values of the pairs named `of` in
  // `source`, the last first). The array is built when first read.
  static variable_list newest_first(std::string name, std::string of, variable_list source);
  // The leaves of `value` under `head` followed by the names flatten_json("",
  // value) gives them ("result." gives "result.a.0"). The names are made on
  // each walk, in time linear in their size, and never stored.
  static variable_list leaves(std::string head, std::shared_ptr<const Json> value);

  // This list's pairs, then those of `after`.
  variable_list then(variable_list after) const;
  // This list without its pairs named `name`.
  variable_list without(std::string name) const;

  bool empty() const noexcept { return !root_; }
  // The value of the first pair named `name`; null when there is none.
  std::shared_ptr<const Json> find(std::string_view name) const;
  // Calls visit(name, value) for each pair in order, until visit answers false.
  void for_each(const std::function<bool(const std::string&, const value_ref&)>& visit) const;
  // A copy of the pairs.
  Types::json_pairs pairs() const;

 private:
  explicit variable_list(std::shared_ptr<const node> root) : root_(std::move(root)) {}
  std::shared_ptr<const node> root_;
};

// --- Bounds of a run ----------------------------------------------------------------

// Steps one run may execute, with those of its branches, Map_reduce elements
// and sub-workflows.
inline constexpr std::uint64_t max_run_steps = 1'000'000;
// Sub-workflow runs within one run of a workflow that is already on their
// own call stack (recursion, direct or through other workflows).
inline constexpr std::uint64_t max_recursive_runs = 10'000;

// The work of one run so far, shared by the copies of its context (its
// branches and sub-workflows). Past a limit the run is refused: the first
// refusal is kept, the run's token is flagged so that its branches stop at
// their next step, and every step of the run raises Run_refused from then on.
// Thread-safe.
class run_bounds {
 public:
  struct limits {
    std::uint64_t steps = max_run_steps;
    std::uint64_t recursive_runs = max_recursive_runs;
  };
  run_bounds() = default;
  // Other limits, for tests.
  explicit run_bounds(limits other) : limits_(other) {}

  // Counts one step; past the limit of steps refuses the run (raises
  // Run_refused).
  void count_step(const Cancellation::token& token);
  // Counts a run of `workflow_id` already on its own call stack; past the
  // limit of such runs refuses the run.
  void count_recursion(const std::string& workflow_id, const Cancellation::token& token);
  // Raises Run_refused once the run has been refused.
  void check() const;
  // Why the run was refused, or none.
  std::optional<Types::error_category> refusal() const;
  std::uint64_t steps() const noexcept { return steps_.load(std::memory_order_relaxed); }
  // Refuses the run with `error` (an earlier refusal is kept), flags `token`
  // and raises Run_refused.
  [[noreturn]] void refuse(Types::error_category error, const Cancellation::token& token);

 private:
  const limits limits_{};
  std::atomic<std::uint64_t> steps_{0};
  std::atomic<std::uint64_t> recursions_{0};
  std::atomic<bool> refused_{false};
  mutable std::mutex m_;
  std::optional<Types::error_category> refusal_;  // guarded by m_
};

// The workflows whose runs enclose a sub-workflow run, innermost first.
struct caller_frame {
  std::string workflow_id;
  std::shared_ptr<const caller_frame> up;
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
  variable_list variables;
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
  // Sub_workflow steps entered above this one; a step past
  // max_sub_workflow_depth fails instead of recursing without end.
  int sub_workflow_depth = 0;
  // The workflows of the sub-workflow runs above this one, innermost first
  // (the run's own workflow is the workflow-id getter's).
  std::shared_ptr<const caller_frame> callers{};
  // How deep the empty path lies in the run: a step nests step_depth plus
  // its path's length levels deep.
  std::size_t step_depth = 0;
  // The run's work so far; a fresh context starts a run of its own.
  std::shared_ptr<run_bounds> bounds = std::make_shared<run_bounds>();
};

inline constexpr int max_sub_workflow_depth = 64;
// Steps nested in one run, through Parallel branches and sub-workflows (a
// branch may run on the thread that awaits it); a step nested deeper fails
// instead of overflowing a thread's stack.
inline constexpr std::size_t max_step_depth = 256;

// --- Checkpoints and templates -------------------------------------------------

Types::workflow_checkpoint make_checkpoint(const step_path& path, const execution_context& context,
                                           std::vector<Json> step_results = {},
                                           std::optional<std::vector<std::string>> allowed_roles = std::nullopt);

// null ""; booleans "true"/"false"; integers their digits; floats "%.12g"
// with "." appended when only digits and a sign remain; strings unquoted;
// arrays and objects their indented JSON.
std::string json_value_to_string(const Json& value);
// The size of json_value_to_string(value), counted without building the text
// and no further than `cap`: any size above cap is answered as cap + 1.
std::size_t value_text_size(const Json& value, std::size_t cap);

// The most a substitution may produce (16 MiB): a text may not grow past it,
// nor past its own size when it starts larger.
inline constexpr std::size_t max_substituted_size = std::size_t{16} << 20;
// The most work one substitution spends on names holding a brace (1 GiB,
// or 64 times the size of its texts when larger), counted in bytes searched.
// Each such name whose every stretch of other bytes is found in the texts
// (one longer than 64 bytes: a stretch beginning with its first 32 bytes and
// one ending with its last 32) costs a search of them all: their size, plus,
// for a text changed since it was last searched, its size again and 32 for
// each placeholder it holds; a text holding its placeholder is then rebuilt,
// 128 for each run of braces or of other bytes it holds.
inline constexpr std::size_t max_braced_search = std::size_t{1} << 30;
// The most placeholders one substitution replaces (2^23, or half the size of
// its texts when larger): values that put back placeholders of names that
// come again may otherwise replace the same text once per pair.
inline constexpr std::size_t max_replacements = std::size_t{1} << 23;
// Each pair in list order replaces every "{{name}}" in the current text, in
// one pass that resumes after what it inserted; a later pair also replaces
// what earlier ones inserted, and placeholders an insertion forms with the
// text around it. Fails with Invalid_input, naming the template and the
// limit, before the text would grow past max_substituted_size (a chain of
// values holding placeholders is followed ahead and refused before it is
// built), before names holding a brace would search past
// max_braced_search, or before it would replace more than max_replacements
// placeholders (both larger for texts larger than 16 MiB). Time:
// linear in the text, what is inserted and the names of the pairs; names
// with a brace add their searches. Memory, besides the text it answers:
// about 36 bytes for each placeholder of a name without braces that its text
// holds at once, and the bytes that insertions joined, at most ten times
// max_substituted_size (or the text, when larger).
Result<std::string> substitute(std::string_view text, const variable_list& variables);
// substitute with `limit` in place of max_substituted_size, and
// `replacements` in place of max_replacements (still half the text's size
// when larger).
Result<std::string> substitute_within_for_tests(std::string_view text, const variable_list& variables,
                                                std::size_t limit, std::size_t replacements = max_replacements);
// Strings substituted, arrays and object values substituted in place (member
// names unchanged), other values unchanged; all strings in one walk of the
// pairs. The strings of the result, and of every step on the way, may hold
// max_substituted_size bytes together (or as much as those of `value`, when
// more); past that, the Invalid_input of substitute naming the first string
// the pair would grow. Memory as substitute's, with about 80 bytes more
// for each string holding a placeholder.
Result<Json> json_substitute(const variable_list& variables, const Json& value);
// The work of this thread's last substitute or json_substitute call: bytes
// read, compared or split, runs made and pairs looked at.
std::size_t last_substitution_work_for_tests();
// The bytes that call placed in its texts: the templates', then those of each
// insertion.
std::size_t last_substitution_bytes_built_for_tests();
// The most bytes that call held at once besides the text it answered: the
// records and buffers of its texts, their tables, and strings made on the way.
std::size_t last_substitution_held_for_tests();

// Leaves of objects and arrays under dotted names ("a.b.0"); a scalar under
// the empty prefix gives nothing.
Types::json_pairs flatten_json(const std::string& prefix, const Json& value);
// Calls visit(name, leaf) for the pairs of flatten_json in order, until visit
// answers false (then false), without recursion and without building more
// than the names. `name` holds a head (its first `base` bytes) followed by
// the prefix; it grows and shrinks as the walk goes, and holds each leaf's
// name while visit sees it.
bool for_each_leaf(std::string& name, std::size_t base, const Json& value,
                   const std::function<bool(const std::string&, const Json&)>& visit);
// The bytes for_each_leaf has added to names on this thread so far.
std::size_t leaf_name_bytes_for_tests();
// The bytes of the names of flatten_json("", value), each after a head of
// `head` bytes, counted without building them; past cap the count stops and
// answers cap + 1.
std::size_t leaf_names_size(const Json& value, std::size_t head, std::size_t cap);
// The size of value's compact JSON text, counted without writing it.
std::size_t compact_size(const Json& value);
// The most bytes of names the result variables of one step output may take
// ("result", "result_<n>" and their dotted leaves): 8 times the size of the
// output's compact JSON text plus 16 MiB. A Sequential step whose output
// would take more fails with Invalid_input.
std::size_t max_result_names_size(const Json& output);

// Expression::evaluate_to_bool of `condition` on the variables, with the
// evaluator's default limits.
Result<bool> condition_holds(const variable_list& variables, const Types::expression& condition);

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
// The same for a definition and its on_complete held apart.
Result<Types::workflow_result> execute_workflow(const execution_context& context, const Types::workflow_def& def,
                                                const completion& on_complete);

// Continues the run stopped at `checkpoint`: the context's variables become
// the checkpoint's, and the walk goes down its step path through Sequential
// and Conditional steps to the approval step, then runs what follows.
Result<Json> resume_from_checkpoint(const execution_context& context, const Types::workflow_step& root,
                                    const Types::workflow_checkpoint& checkpoint);
Result<Json> resume_step(const step_path& walked, const execution_context& context, const Types::workflow_step& step,
                         const step_path& remaining);

}  // namespace vey::Workflow_engine
