// The run registry, checkpoints and the simple step kinds.
#include "workflow/workflow_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/engine/structured.hpp"
#include "core/types/locked_table.hpp"
#include "core/types/nesting.hpp"
#include "platform/clock.hpp"
#include "workflow/expression.hpp"

namespace vey::Workflow_engine {

using Types::error_category;
using S = Types::workflow_step;

// ---------------------------------------------------------------------------
// Run registry

namespace {
// Executes single workflow steps and keeps what a run needs around them: the registry of runs
// waiting for approval, the run's limits, checkpoints and path lookups. Steps enter through
// execute_step, which checks refusal, cancellation and depth and counts the step before run_step
// picks the code for its kind; kinds with children call back into execute_step or
// execute_workflow. Ordinary failures return as error values, while suspension, approval pauses,
// cancellation and refusal travel as exceptions. Copies of a context share one run_bounds and one
// pause_site, so branches and sub-workflows count towards the same run.
Types::locked_table<std::string, registry_entry>& run_registry() {
  // Allocated once and not freed, so the table stays usable while other static objects are
  // destroyed at exit.
  static auto* table = new Types::locked_table<std::string, registry_entry>(16);
  return *table;
}
}  // namespace

void record(const std::string& run_id, double deadline, std::stop_token stop) {
  Types::htbl_set(run_registry(), run_id, registry_entry{deadline, std::move(stop)});
}
std::optional<registry_entry> lookup(const std::string& run_id) { return Types::htbl_get(run_registry(), run_id); }
void remove(const std::string& run_id) { Types::htbl_remove(run_registry(), run_id); }
double deadline_of(const registry_entry& entry) { return entry.deadline; }
std::stop_token switch_of(const registry_entry& entry) { return entry.stop; }

double deadline_after(double now, double seconds) {
  // Written as a negated comparison so that NaN also lands here.
  if (!(seconds > 0)) return std::numeric_limits<double>::infinity();
  const double deadline = now + seconds;
  // The largest finite double stands for "very far", as infinity already means "no deadline": from
  // now = 100, a timeout of 30 gives 130, 0 gives infinity, and an infinite one gives the maximum.
  return std::isfinite(deadline) ? deadline : std::numeric_limits<double>::max();
}

std::optional<double> time_left(double deadline, double now) {
  if (std::isinf(deadline) || std::isnan(deadline)) return std::nullopt;
  // A deadline of 130 read at 150 gives 0, not -20.
  return std::max(0.0, deadline - now);
}

// ---------------------------------------------------------------------------
// Exceptions and the pause site

Workflow_suspended::Workflow_suspended(std::string prompt, std::optional<std::vector<std::string>> allowed_roles,
                                       Types::workflow_checkpoint checkpoint)
    : prompt_(std::move(prompt)), roles_(std::move(allowed_roles)), checkpoint_(std::move(checkpoint)) {}
const char* Workflow_suspended::what() const noexcept { return "workflow suspended"; }

// The text is built from error_, since the parameter has been moved from by then; error_ must stay
// declared before text_. Building it here lets what() return a pointer without allocating.
Run_refused::Run_refused(error_category error)
    : error_(std::move(error)), text_(Types::error_category_to_json(error_).dump()) {}
const char* Run_refused::what() const noexcept { return text_.c_str(); }

void run_bounds::count_step(const Cancellation::token& token) {
  // fetch_add answers the count before this step, so with a limit of 3 the first three calls see
  // 0, 1 and 2 and pass, and the fourth sees 3 and refuses the run. Relaxed order is enough
  // because no other data is published through the counter.
  if (steps_.fetch_add(1, std::memory_order_relaxed) < limits_.steps) return;
  refuse(error_category::Invalid_input{fmt::format("Workflow run exceeded the limit of {} steps", limits_.steps)},
         token);
}

void run_bounds::count_recursion(const std::string& workflow_id, const Cancellation::token& token) {
  if (recursions_.fetch_add(1, std::memory_order_relaxed) < limits_.recursive_runs) return;
  refuse(error_category::Invalid_input{fmt::format(
             "Workflow run exceeded the limit of {} runs of a workflow already on its own call stack "
             "(sub-workflow '{}')",
             limits_.recursive_runs, workflow_id)},
         token);
}

void run_bounds::check() const {
  if (auto refused = refusal()) throw Run_refused(std::move(*refused));
}

std::optional<error_category> run_bounds::refusal() const {
  // Lets the check made around every step skip the mutex until a refusal exists. The acquire pairs
  // with the release store in refuse().
  if (!refused_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(m_);
  return refusal_;
}

void run_bounds::refuse(error_category error, const Cancellation::token& token) {
  // Takes a copy of whichever refusal came first, so that branches passing a limit at the same
  // time all raise the same error.
  error_category first = [&] {
    std::lock_guard lock(m_);
    if (!refusal_) refusal_ = std::move(error);
    refused_.store(true, std::memory_order_release);
    return *refusal_;
  }();
  // Must follow the store of refused_: a branch woken by the cancellation then finds the refusal
  // in check() and leaves with it instead of with Cancelled. The mutex is already released here.
  Cancellation::request_cancel(token);
  throw Run_refused(std::move(first));
}

void pause_site::set(step_path path) {
  std::lock_guard lock(m_);
  // A later pause replaces an earlier one, so with several paused branches the last to report is
  // kept.
  path_ = std::move(path);
}
std::optional<step_path> pause_site::get() const {
  std::lock_guard lock(m_);
  return path_;
}

// ---------------------------------------------------------------------------
// Checkpoints

Types::workflow_checkpoint make_checkpoint(const step_path& path, const execution_context& context,
                                           std::vector<Json> step_results,
                                           std::optional<std::vector<std::string>> allowed_roles) {
  // Without a getter, or when it answers none, the checkpoint carries an empty workflow id.
  std::optional<std::string> id = context.workflow_id ? context.workflow_id() : std::nullopt;
  return Types::workflow_checkpoint{
      .workflow_id = id.value_or(""),
      .step_path = path,
      .variables = context.variables.pairs(),
      .step_results = std::move(step_results),
      .allowed_roles = std::move(allowed_roles),
  };
}

namespace {
// The names of the variables an expression reads (each path up to its first
// "."), as deep as the evaluator goes.
void variable_names(const Types::expression& e, int depth, std::vector<std::string_view>& names) {
  // Bounds the recursion on a very deep expression; names further down are simply not collected.
  if (depth > Expression::default_limits().max_depth + 1) return;
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Types::expression::Variable>) {
          // The path "user.name.0" gives "user", and a path without a dot gives itself whole. The
          // views point into the expression, which must outlive `names`.
          const std::string_view name = std::string_view(n.path).substr(0, n.path.find('.'));
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        } else if constexpr (requires { n.left; n.right; }) {
          variable_names(*n.left, depth + 1, names);
          variable_names(*n.right, depth + 1, names);
        } else if constexpr (requires { n.operand; }) {
          variable_names(*n.operand, depth + 1, names);
        }
      },
      e);
}
}  // namespace

Result<bool> condition_holds(const variable_list& variables, const Types::expression& condition) {
  // The evaluator takes plain pairs: it gets copies of the ones it reads.
  std::vector<std::string_view> names;
  variable_names(condition, 0, names);
  Types::json_pairs read;
  for (std::string_view name : names)
    if (auto value = variables.find(name)) read.emplace_back(std::string(name), *value);
  return Expression::evaluate_to_bool(std::nullopt, read, condition);
}

std::string step_type_name(const S& step) {
  // Indexed by the variant's alternative, so the names must follow the order in which
  // workflow_step declares its kinds, and a new kind needs its name here.
  static const char* const names[] = {"Agent_call",  "Tool_call",      "Parallel",    "Sequential",
                                      "Conditional", "Map_reduce",     "Human_approval", "Sub_workflow"};
  return names[step.index()];
}

std::string dotted(const step_path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + std::to_string(path[i]);
  return out;
}

namespace {
step_path child(const step_path& path, std::int64_t i) {
  step_path out = path;
  out.push_back(i);
  return out;
}

// Searches below `step`, at `path` (extended and restored on the way down, so
// that a deep tree costs no copy of its path per level); `inside` tells
// whether a Parallel or Map_reduce lies above it.
std::optional<step_path> find_unresumable(const S& step, step_path& path, bool inside) {
  // `found` holds its own copy of the path, so the pop does not shorten the answer. The pop must
  // run whether or not something was found, or the next sibling would be searched under a wrong
  // path.
  auto below = [&](std::int64_t i, const S& next, bool in) {
    path.push_back(i);
    auto found = Types::nesting::descend([&] { return find_unresumable(next, path, in); });
    path.pop_back();
    return found;
  };
  auto in_list = [&](const std::vector<Types::Box<S>>& steps, bool in) -> std::optional<step_path> {
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (auto found = below(static_cast<std::int64_t>(i), *steps[i], in)) return found;
    return std::nullopt;
  };
  // The search is depth first and stops at the first hit: in a Sequential of an agent step and a
  // Parallel of a tool step and an approval, it answers {1, 1}. A Sub_workflow is not looked into.
  if (std::holds_alternative<S::Human_approval>(step)) return inside ? std::optional(path) : std::nullopt;
  if (const auto* p = std::get_if<S::Parallel>(&step)) return in_list(p->steps, true);
  if (const auto* s = std::get_if<S::Sequential>(&step)) return in_list(s->steps, inside);
  if (const auto* c = std::get_if<S::Conditional>(&step)) {
    // Branch numbers 0 and 1 must agree with those that conditional() runs under and step_at()
    // follows.
    if (auto found = below(0, *c->then_step, inside)) return found;
    if (c->else_step) return below(1, **c->else_step, inside);
    return std::nullopt;
  }
  if (const auto* m = std::get_if<S::Map_reduce>(&step)) return below(0, *m->step, true);
  return std::nullopt;
}
}  // namespace

std::optional<step_path> unresumable_approval(const S& root) {
  step_path path;
  return find_unresumable(root, path, false);
}

// Follows pointers into the tree and copies just the step it ends on. The empty path gives the
// root itself.
std::optional<S> step_at(const S& root, const step_path& path) {
  const S* at = &root;
  for (std::int64_t i : path) {
    const std::vector<Types::Box<S>>* list = nullptr;
    if (const auto* p = std::get_if<S::Parallel>(at)) list = &p->steps;
    if (const auto* s = std::get_if<S::Sequential>(at)) list = &s->steps;
    if (list) {
      // The sign is tested first, as a negative index would turn into a huge one in the cast.
      if (i < 0 || static_cast<std::size_t>(i) >= list->size()) return std::nullopt;
      at = &*(*list)[static_cast<std::size_t>(i)];
    } else if (const auto* c = std::get_if<S::Conditional>(at)) {
      if (i == 0)
        at = &*c->then_step;
      else if (i == 1 && c->else_step)
        at = &**c->else_step;
      else
        return std::nullopt;
    } else if (const auto* m = std::get_if<S::Map_reduce>(at)) {
      // The index is ignored because all elements run the same step, so {0} and {7} lead to the
      // same place.
      at = &*m->step;
    } else {
      return std::nullopt;
    }
  }
  return *at;
}

Json suspended_marker(const std::string& run_id, const std::string& agent_id, const std::string& tool_name,
                      double expires_at, const std::optional<std::string>& persist_id) {
  Json marker = Json::object({{"status", "suspended"},
                              {"agent_id", agent_id},
                              {"tool_name", tool_name},
                              {"run_id", run_id},
                              {"expires_at", expires_at}});
  if (persist_id) marker.push_back("persist_id", *persist_id);
  return marker;
}

// ---------------------------------------------------------------------------
// Steps

namespace {

Json answer_json(const Types::llm_response& response) {
  // Stays null when the response has no list of tool calls, which keeps that apart from an empty
  // list, written as [].
  Json calls;
  if (response.tool_calls) {
    calls = Json::array();
    for (const auto& call : *response.tool_calls) calls.push_back(Types::tool_call_to_json(call));
  }
  return Json::object({{"text", response.text ? Json(*response.text) : Json()}, {"tool_calls", std::move(calls)}});
}

Result<Json> agent_call(const step_path& path, const execution_context& ctx, const S::Agent_call& step) {
  auto agent = ctx.agent_lookup ? ctx.agent_lookup(step.agent_id) : std::nullopt;
  if (!agent) return std::unexpected(error_category::Invalid_input{"Agent not found: " + step.agent_id});
  auto prompt = substitute(step.prompt_template, ctx.variables);
  if (!prompt) return std::unexpected(prompt.error());
  // Stands in when the context has no registry. It is declared outside the try block because
  // `registry` may refer to it for the whole run.
  const Tool_registry empty;
  const Tool_registry& registry = ctx.registry ? *ctx.registry : empty;
  try {
    if (!step.response_schema) {
      auto run = Engine::run_agent(ctx.run_base, ctx.token, *agent, *prompt, ctx.model, registry);
      if (!run) return std::unexpected(run.error().error);
      return answer_json(run->response);
    }
    // An agent without tools needs no tool loop, so its structured answer is requested without a
    // registry or run_base.
    auto structured = agent->tools.empty()
                          ? Engine::run_structured({}, *step.response_schema, ctx.model, ctx.token, *agent, *prompt)
                          : Engine::run_agent_structured({}, ctx.run_base, *step.response_schema, ctx.model,
                                                         ctx.token, *agent, *prompt, registry);
    if (!structured) return std::unexpected(structured.error().error);
    Json out = answer_json(structured->response);
    out.push_back("output", structured->value);
    return out;
  } catch (const Engine::Approval_pending&) {
    // Notes which step paused before the exception unwinds past it, as callers further up no
    // longer know this path.
    ctx.paused_at->set(path);
    throw;
  }
}

Result<Json> tool_call(const execution_context& ctx, const S::Tool_call& step) {
  // A tool unknown to the lookup is the definition's error (Invalid_input), while a known one
  // without a handler is an Internal error. Both are settled before the input is substituted.
  auto descriptor = ctx.tool_lookup ? ctx.tool_lookup(step.tool_name) : std::nullopt;
  if (!descriptor) return std::unexpected(error_category::Invalid_input{"Tool not found: " + step.tool_name});
  auto handler = ctx.registry ? ctx.registry->resolve(step.tool_name) : std::nullopt;
  if (!handler) return std::unexpected(error_category::Internal{"Tool handler not registered: " + step.tool_name});
  using H = Types::handler_result;
  auto input = json_substitute(ctx.variables, step.input);
  if (!input) return std::unexpected(input.error());
  H result = (*handler)(*input, ctx.token);
  // Handoff and approval answers become errors because a tool step has no agent loop to carry them
  // out.
  if (auto* ok = std::get_if<H::Success>(&result)) return std::move(ok->value);
  if (auto* error = std::get_if<H::Error>(&result)) return std::unexpected(error->category);
  if (std::holds_alternative<H::Handoff>(result))
    return std::unexpected(error_category::Invalid_input{"Handoff not supported in workflow step"});
  return std::unexpected(error_category::Invalid_input{"Approval not supported in workflow Tool_call step"});
}

Result<Json> conditional(const step_path& path, const execution_context& ctx, const S::Conditional& step) {
  auto chosen = condition_holds(ctx.variables, step.condition);
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen) return execute_step(child(path, 0), ctx, *step.then_step);
  // A false condition without an else branch is a success whose output is null.
  if (!step.else_step) return Json();
  return execute_step(child(path, 1), ctx, **step.else_step);
}

Result<Json> human_approval(const step_path& path, const execution_context& ctx, const S::Human_approval& step) {
  auto prompt = substitute(step.prompt_template, ctx.variables);
  if (!prompt) return std::unexpected(prompt.error());
  // Comes after the substitution, so a bad template fails even where approval is automatic.
  if (!ctx.run_id) return Json(true);
  if (Cancellation::is_cancelled(ctx.token)) {
    remove(*ctx.run_id);
    return std::unexpected(error_category::Internal{"Cancelled during human approval"});
  }
  // The entry is made before the exception leaves, so whoever catches the suspension can already
  // look up the run's deadline.
  record(*ctx.run_id, deadline_after(Clock::now(), step.timeout), ctx.token.scope().token());
  throw Workflow_suspended(std::move(*prompt), step.allowed_roles,
                           make_checkpoint(path, ctx, {}, step.allowed_roles));
}

// Whether a run of `workflow_id` encloses the step of this context.
bool on_call_stack(const execution_context& ctx, const std::string& workflow_id) {
  // The frames name the enclosing sub-workflows; the run's outermost workflow has no frame and is
  // compared through the getter below.
  for (const caller_frame* f = ctx.callers.get(); f; f = f->up.get())
    if (f->workflow_id == workflow_id) return true;
  return ctx.workflow_id && ctx.workflow_id() == workflow_id;
}

Result<Json> sub_workflow(const step_path& path, const execution_context& ctx, const S::Sub_workflow& step) {
  auto workflow = ctx.workflow_lookup ? ctx.workflow_lookup(step.workflow_id) : std::nullopt;
  if (!workflow) return std::unexpected(error_category::Invalid_input{"Sub-workflow not found: " + step.workflow_id});
  // Limits nesting of any kind, while the recursion count below limits how often such runs occur
  // in total, including one after another.
  if (ctx.sub_workflow_depth >= max_sub_workflow_depth)
    return std::unexpected(error_category::Invalid_input{fmt::format(
        "Sub-workflow '{}' nested deeper than {} levels", step.workflow_id, max_sub_workflow_depth)});
  if (on_call_stack(ctx, step.workflow_id)) ctx.bounds->count_recursion(step.workflow_id, ctx.token);
  execution_context sub = ctx;
  ++sub.sub_workflow_depth;
  sub.callers = std::make_shared<const caller_frame>(caller_frame{step.workflow_id, ctx.callers});
  // The sub-workflow's paths start again at the empty path, so the depth so far moves into
  // step_depth: from 0, a step at {1, 2} gives its root depth 3.
  sub.step_depth = ctx.step_depth + path.size() + 1;
  // The step's own variables come first and so hide the caller's of the same name.
  sub.variables = variable_list(step.variables).then(ctx.variables);
  Result<Types::workflow_result> result = [&] {
    try {
      return execute_workflow(sub, *workflow);
    } catch (const Workflow_suspended&) {
      // Its checkpoint would name steps of the sub-workflow as if they were the
      // parent's: a resume could land on another step and skip an approval.
      // No deadline watcher will take the entry its approval step left.
      if (ctx.run_id) remove(*ctx.run_id);
      // Raised as an exception because a returned error could be absorbed by Continue_on_failure
      // in the parent.
      throw Run_refused(error_category::Invalid_input{
          fmt::format("Human approval inside sub-workflow '{}' cannot be resumed", step.workflow_id)});
    }
  }();
  if (!result) return std::unexpected(result.error());
  // Takes the first output named "result"; a workflow that gives none yields null.
  for (const auto& [name, value] : result->outputs)
    if (name == "result") return value;
  return Json();
}

Result<Json> run_step(const step_path& path, const execution_context& ctx, const S& step);

}  // namespace

Result<Json> execute_step(const step_path& path, const execution_context& ctx, const S& step) {
  const run_bounds& bounds = *ctx.bounds;
  // Once the run is refused, every step leaves with the refusal, also one
  // that the refusal's cancellation made fail or raise.
  try {
    // Comes before the cancellation check because a refusal also flags the token, and the refusal
    // is the error to report.
    bounds.check();
    Cancellation::check_cancel(ctx.token);
    // A returned error, so the failure policy applies, and the step is not counted. With
    // step_depth 250 a path of 5 indices still runs (255), while one of 6 reaches 256 and fails.
    if (ctx.step_depth + path.size() >= max_step_depth)
      return std::unexpected(error_category::Invalid_input{fmt::format(
          "Workflow steps nested deeper than {} levels at step_path [{}]", max_step_depth, dotted(path))});
    ctx.bounds->count_step(ctx.token);
    Result<Json> out = Types::nesting::descend([&] { return run_step(path, ctx, step); });
    // Replaces the step's result, even a success, when the run was refused while it ran.
    bounds.check();
    return out;
  } catch (const Cancelled&) {
    bounds.check();
    throw;
  }
}

namespace {
// The kinds are tested one by one and the last branch takes Sub_workflow, so a new kind needs its
// own test above it.
Result<Json> run_step(const step_path& path, const execution_context& ctx, const S& step) {
  return std::visit(
      [&](const auto& s) -> Result<Json> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Agent_call>)
          return agent_call(path, ctx, s);
        else if constexpr (std::is_same_v<T, S::Tool_call>)
          return tool_call(ctx, s);
        else if constexpr (std::is_same_v<T, S::Parallel>)
          return execute_parallel(path, ctx, s.steps);
        else if constexpr (std::is_same_v<T, S::Sequential>)
          return execute_sequential(path, 0, ctx, s.steps);
        else if constexpr (std::is_same_v<T, S::Conditional>)
          return conditional(path, ctx, s);
        else if constexpr (std::is_same_v<T, S::Map_reduce>)
          return execute_map_reduce(path, ctx, s.over, *s.step, s.reduce);
        else if constexpr (std::is_same_v<T, S::Human_approval>)
          return human_approval(path, ctx, s);
        else
          return sub_workflow(path, ctx, s);
      },
      step);
}
}  // namespace

}  // namespace vey::Workflow_engine
