// The runtime's workflow drivers: start, finish, suspend, time out, cancel and
// resume workflow runs, and reload them at creation.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/text.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/runtime_seams.hpp"
#include "runtime/runtime_workflows.hpp"

namespace vey::Runtime {

using Types::error_category;
namespace W = Workflow_engine;
using Types::workflow_status;

// The runtime's timers and background runs. Timers wait on `cv` until their
// deadline, their suspension is claimed, or the runtime closes.
struct workflow_background {
  std::mutex m;
  std::condition_variable_any cv;
  bool closing = false;                                // guarded by m
  int active = 0;                                      // guarded by m: timers and background runs alive
  std::uint64_t generation = 0;                        // guarded by m
  std::map<std::string, std::uint64_t> suspensions;    // guarded by m: run id -> its armed deadline
  std::map<std::string, Cancellation::token> running;  // guarded by m: runs executing now
  std::set<std::string> cancelled;                     // guarded by m: runs cancelled by cancel_workflow
  // Held while a run's end is written, so that a cancellation and the run's
  // own end never interleave.
  std::mutex finish_m;
};

namespace {

workflow_background& bg(t& rt) { return *rt.workflows; }

// Runs f on a thread of the runtime's scope (a daemon, or one the scope waits
// for), counted as active so that close waits for it. The thread holds no
// reference to the runtime: close outlasts it, and the runtime is never
// destroyed on it.
void fork_counted(t& rt, bool daemon, std::move_only_function<void(t&)> f) {
  auto state = rt.workflows;
  {
    std::lock_guard lock(state->m);
    ++state->active;
  }
  auto body = [runtime = &rt, state, f = std::move(f)]() mutable {
    struct done {
      workflow_background& b;
      ~done() {
        std::lock_guard lock(b.m);
        --b.active;
        b.cv.notify_all();
      }
    } counted{*state};
    f(*runtime);
  };
  try {
    if (daemon)
      rt.cancellation_root.fork_daemon(std::move(body));
    else
      rt.cancellation_root.fork(std::move(body));
  } catch (...) {
    std::lock_guard lock(state->m);
    --state->active;
    throw;
  }
}

// ---------------------------------------------------------------------------
// The run table and the database

void set_status(t& rt, const std::string& run_id, const std::string& workflow_id, workflow_status status) {
  const double now = Clock::now();
  auto existing = Types::htbl_get(rt.workflow_runs, run_id);
  std::optional<Types::workflow_checkpoint> checkpoint;
  if (const auto* s = std::get_if<workflow_status::Wf_suspended>(&status)) checkpoint = s->checkpoint;
  Types::htbl_set(rt.workflow_runs, run_id,
                  Types::workflow_run{.id = Types::Workflow_run_id::of_string(run_id),
                                      .workflow_id = existing ? existing->workflow_id : workflow_id,
                                      .status = std::move(status),
                                      .checkpoint = std::move(checkpoint),
                                      .created_at = existing ? existing->created_at : now,
                                      .updated_at = now});
}

void save_state(t& rt, const std::string& run_id, const workflow_status& status,
                const std::optional<Types::workflow_checkpoint>& checkpoint) {
  if (auto saved = rt.services.persistence.save_workflow_state(Types::Workflow_run_id::of_string(run_id), status,
                                                               checkpoint);
      !saved)
    Log::error("save_workflow_state failed: " + string_of_error_category(saved.error()));
}

bool was_cancelled(t& rt, const std::string& run_id) {
  std::lock_guard lock(bg(rt).m);
  return bg(rt).cancelled.contains(run_id);
}

void fail_run(t& rt, const std::string& run_id, const error_category& error) {
  set_status(rt, run_id, "", workflow_status::Wf_failed{error});
  save_state(rt, run_id, workflow_status::Wf_failed{error}, std::nullopt);
  rt.publish(Types::event::Workflow_failed{Types::Workflow_run_id::of_string(run_id), error});
}

// ---------------------------------------------------------------------------
// Approval deadlines

void expire(t& rt, const std::string& run_id, std::uint64_t generation) {
  {
    std::lock_guard lock(bg(rt).m);
    auto it = bg(rt).suspensions.find(run_id);
    if (bg(rt).closing || it == bg(rt).suspensions.end() || it->second != generation) return;
    bg(rt).suspensions.erase(it);
  }
  W::remove(run_id);
  std::lock_guard finishing(bg(rt).finish_m);
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (!run || !std::holds_alternative<workflow_status::Wf_suspended>(run->status)) return;
  rt.publish(Types::event::Approval_timeout{});
  fail_run(rt, run_id, error_category::Timeout{});
}

// Fails the suspended run at `deadline` (wall clock), unless its suspension
// is claimed first; a deadline already past fails it now.
void arm_deadline(t& rt, const std::string& run_id, double deadline) {
  std::uint64_t generation;
  {
    std::lock_guard lock(bg(rt).m);
    if (bg(rt).closing) return;
    generation = ++bg(rt).generation;
    bg(rt).suspensions[run_id] = generation;
  }
  const double remaining = deadline - Clock::now();
  if (remaining <= 0) return expire(rt, run_id, generation);
  auto wait = duration_from_seconds(remaining);
  fork_counted(rt, true, [run_id, generation, wait](t& self) {
    auto& b = bg(self);
    const auto until = std::chrono::steady_clock::now() + wait;
    bool due;
    {
      std::unique_lock lock(b.m);
      b.cv.wait_until(lock, current_stop_token(), until, [&] {
        auto it = b.suspensions.find(run_id);
        return b.closing || it == b.suspensions.end() || it->second != generation;
      });
      due = !b.closing && !current_stop_token().stop_requested();
    }
    if (due) expire(self, run_id, generation);
  });
}

// Takes the run's suspension for a resume: its timer no longer acts.
// Timeout when its deadline has passed (the run then fails at once).
Result<void> claim_suspension(t& rt, const std::string& run_id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(bg(rt).m);
    if (bg(rt).closing) return std::unexpected(error_category::Internal{"runtime is closing"});
    auto it = bg(rt).suspensions.find(run_id);
    if (it == bg(rt).suspensions.end()) return {};
    auto entry = W::lookup(run_id);
    if (!entry || W::deadline_of(*entry) > Clock::now()) {
      bg(rt).suspensions.erase(it);
      bg(rt).cv.notify_all();
      return {};
    }
    generation = it->second;
  }
  expire(rt, run_id, generation);
  return std::unexpected(error_category::Timeout{});
}

// ---------------------------------------------------------------------------
// Running

struct run_plan {
  std::string run_id;
  std::shared_ptr<const W::registered_workflow> workflow;
  Types::json_pairs variables;
  Workspace::t workspace;
  std::shared_ptr<const Tool_registry> registry;
  bool fresh;  // a new run: it saves a checkpoint after every completed step
};

void checkpoint_cb(t& rt, const run_plan& plan, const W::execution_context& base, const W::step_path& path,
                   const Json& output) {
  rt.publish(Types::event::Workflow_step_completed{W::dotted(path)});
  W::execution_context plain = base;
  plain.checkpoint_callback = {};
  plain.parallel_approval = {};
  plain.variables = plan.variables;
  auto checkpoint = W::make_checkpoint(path, plain, {output});
  std::lock_guard finishing(bg(rt).finish_m);
  if (!was_cancelled(rt, plan.run_id)) save_state(rt, plan.run_id, workflow_status::Wf_running{}, checkpoint);
}

W::execution_context context_for(t& rt, const run_plan& plan, const Cancellation::token& token) {
  const auto& def = plan.workflow->def;
  Engine::run_options base;
  base.run_id = rt.runtime_run_id;
  base.network = rt.network;
  base.host_lock = rt.host_lock;
  W::execution_context ctx{
      .variables = plan.variables,
      .token = token,
      .agent_lookup = [&rt](const std::string& id) { return Types::htbl_get(rt.agents, id); },
      .tool_lookup = [&rt](const std::string& name) { return find_tool_across_agents(rt, name); },
      .model = rt.services.llm,
      .registry = plan.registry,
      .parallel_limit = def.parallel_limit,
      .failure_policy = def.failure_policy,
      .workflow_lookup = [&rt](const std::string& id) -> std::optional<W::registered_workflow> {
        auto found = Types::htbl_get(rt.workflow_defs, id);
        if (!found) return std::nullopt;
        return **found;
      },
      .checkpoint_callback = {},
      .run_id = plan.run_id,
      .workflow_id = [id = def.id] { return std::optional<std::string>(id); },
      .workspace = plan.workspace,
      .parallel_approval = [&rt](const Engine::Approval_pending::info& p) { return parallel_approval_cb(rt, p); },
      .run_base = std::move(base),
  };
  if (plan.fresh)
    ctx.checkpoint_callback = [&rt, &plan, base_ctx = ctx](const W::step_path& path, const Json& output) {
      checkpoint_cb(rt, plan, base_ctx, path, output);
    };
  return ctx;
}

// How a run ended.
struct run_end {
  enum class kind { Completed, Failed, Suspended, Dropped } how = kind::Dropped;
  std::optional<Types::workflow_result> result;
  std::optional<error_category> error;
};

using run_body = std::function<Result<Types::workflow_result>(const W::execution_context&)>;

// Runs `body` in a scope of its own and writes the run's end: completed,
// failed (also for any unexpected failure, and for an agent step paused for a
// tool approval, whose pause is stored), or suspended with its deadline
// armed. Nothing is written for a run cancelled meanwhile or stopped by close.
run_end run_to_end(t& rt, const run_plan& plan, const run_body& body) {
  auto& b = bg(rt);
  std::optional<Result<Types::workflow_result>> outcome;
  std::optional<W::Workflow_suspended> suspension;
  try {
    Scope::run(rt.cancellation_root.token(), [&](Scope& scope) {
      auto token = Cancellation::create_token(scope);
      {
        std::lock_guard lock(b.m);
        b.running.insert_or_assign(plan.run_id, token);
        if (b.closing || b.cancelled.contains(plan.run_id)) Cancellation::request_cancel(token);
      }
      struct untrack {
        workflow_background& b;
        const std::string& id;
        ~untrack() {
          std::lock_guard lock(b.m);
          b.running.erase(id);
        }
      } untracked{b, plan.run_id};
      auto ctx = context_for(rt, plan, token);
      try {
        outcome = body(ctx);
      } catch (const W::Workflow_suspended& s) {
        suspension = s;
      } catch (const W::Run_refused& refused) {
        outcome = std::unexpected(refused.error());
      } catch (const Engine::Approval_pending& pause) {
        const auto& p = pause.pending();
        const std::string key = store_pending_approval(rt, p, "[workflow]");
        auto at = ctx.paused_at->get();
        outcome = std::unexpected(error_category::Internal{fmt::format(
            "Agent step at step_path [{}] (agent {}) paused for approval of tool {}; the pending approval is "
            "stored under {}",
            at ? W::dotted(*at) : "", p.agent_id, p.tool_name, key)});
      }
    });
  } catch (const Cancelled&) {
    std::lock_guard lock(b.m);
    if (!b.closing && !b.cancelled.contains(plan.run_id)) throw;
    return {};
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    outcome = std::unexpected(error_category::Internal{Text::current_exception_text()});
  }

  if (suspension) {
    {
      std::lock_guard finishing(b.finish_m);
      if (was_cancelled(rt, plan.run_id)) return {};
      const auto& cp = suspension->checkpoint();
      set_status(rt, plan.run_id, plan.workflow->def.id, workflow_status::Wf_suspended{cp});
      save_state(rt, plan.run_id, workflow_status::Wf_suspended{cp}, cp);
      rt.publish(Types::event::Approval_requested{suspension->prompt(),
                                                  suspension->allowed_roles().value_or(std::vector<std::string>{})});
    }
    // Outside finish_m: a deadline already past fails the run at once.
    if (auto entry = W::lookup(plan.run_id)) arm_deadline(rt, plan.run_id, W::deadline_of(*entry));
    return {run_end::kind::Suspended, std::nullopt, std::nullopt};
  }
  std::lock_guard finishing(b.finish_m);
  {
    std::lock_guard lock(b.m);
    if (b.closing || b.cancelled.contains(plan.run_id)) return {};
  }
  if (outcome && *outcome) {
    set_status(rt, plan.run_id, plan.workflow->def.id, workflow_status::Wf_completed{**outcome});
    save_state(rt, plan.run_id, workflow_status::Wf_completed{**outcome}, std::nullopt);
    rt.publish(Types::event::Workflow_completed{Types::Workflow_run_id::of_string(plan.run_id)});
    return {run_end::kind::Completed, **outcome, std::nullopt};
  }
  error_category error = outcome ? outcome->error() : error_category::Internal{"workflow run ended without outcome"};
  fail_run(rt, plan.run_id, error);
  return {run_end::kind::Failed, std::nullopt, error};
}

// The plan of a new run: the definition's variables, then the caller's.
run_plan start_run(t& rt, const W::registered_workflow& workflow, const submit_options& options) {
  run_plan plan{
      .run_id = Types::Workflow_run_id::to_string(Types::Workflow_run_id::create()),
      .workflow = std::make_shared<const W::registered_workflow>(workflow),
      .variables = workflow.def.variables,
      .workspace = options.workspace ? *options.workspace : rt.workspace,
      .registry = nullptr,
      .fresh = true,
  };
  plan.variables.insert(plan.variables.end(), options.variables.begin(), options.variables.end());
  plan.registry = per_call_registry(rt, plan.workspace);
  set_status(rt, plan.run_id, workflow.def.id, workflow_status::Wf_running{});
  rt.publish(Types::event::Workflow_started{Types::Workflow_run_id::of_string(plan.run_id)});
  return plan;
}

run_body whole_run(const W::registered_workflow& workflow) {
  return [&workflow](const W::execution_context& ctx) { return W::execute_workflow(ctx, workflow); };
}

std::string joined(const std::vector<std::string>& roles) {
  std::string out;
  for (std::size_t i = 0; i < roles.size(); ++i) out += (i ? "; " : "") + roles[i];
  return out;
}

// The suspended run's checkpoint and definition, or why it cannot resume.
Result<std::pair<Types::workflow_checkpoint, std::shared_ptr<const W::registered_workflow>>> resumable(
    t& rt, const std::string& run_id) {
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (!run) return std::unexpected(error_category::Invalid_input{"Workflow not found"});
  const auto* suspended = std::get_if<workflow_status::Wf_suspended>(&run->status);
  if (!suspended) return std::unexpected(error_category::Invalid_input{"Workflow is not suspended"});
  auto def = Types::htbl_get(rt.workflow_defs, suspended->checkpoint.workflow_id);
  if (!def)
    return std::unexpected(error_category::Invalid_input{
        fmt::format("Workflow definition '{}' not found (needed for resume)", suspended->checkpoint.workflow_id)});
  return std::pair{suspended->checkpoint, *def};
}

Result<std::optional<Types::workflow_result>> resume_checked(
    t& rt, const std::string& run_id, const Types::workflow_checkpoint& checkpoint,
    const std::shared_ptr<const W::registered_workflow>& workflow, const std::function<void()>& on_accepted) {
  if (auto claimed = claim_suspension(rt, run_id); !claimed) return std::unexpected(claimed.error());
  if (on_accepted) on_accepted();
  W::remove(run_id);
  set_status(rt, run_id, workflow->def.id, workflow_status::Wf_running{});
  const run_plan plan{
      .run_id = run_id,
      .workflow = workflow,
      .variables = checkpoint.variables,
      .workspace = rt.workspace,
      .registry = std::shared_ptr<const Tool_registry>(rt.shared_from_this(), &rt.tool_registry),
      .fresh = false,
  };
  const double started = Clock::now();
  auto end = run_to_end(rt, plan, [&](const W::execution_context& ctx) -> Result<Types::workflow_result> {
    auto output = W::resume_from_checkpoint(ctx, workflow->def.steps, checkpoint);
    if (!output) return std::unexpected(output.error());
    Types::workflow_result result{
        .outputs = {{"result", std::move(*output)}},
        .status = Types::workflow_result_status::Success,
        .elapsed = Clock::now() - started,
        .metadata = {{"workflow_id", workflow->def.id}, {"workflow_name", workflow->def.name}},
    };
    if (workflow->on_complete) workflow->on_complete(result);
    return result;
  });
  switch (end.how) {
    case run_end::kind::Completed:
      return end.result;
    case run_end::kind::Failed:
      return std::unexpected(*end.error);
    case run_end::kind::Suspended:
      return std::nullopt;
    case run_end::kind::Dropped:
      break;
  }
  return std::unexpected(error_category::Internal{"Cancelled"});
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

void register_workflow(t& rt, W::registered_workflow workflow) {
  const std::string id = workflow.def.id;
  Json stored = Types::workflow_def_to_json(workflow.def);
  Types::htbl_set(rt.workflow_defs, id, std::make_shared<const W::registered_workflow>(std::move(workflow)));
  if (auto saved = rt.services.persistence.save_workflow_def(id, stored); !saved)
    Log::error(fmt::format("save_workflow_def failed for {}: {}", id, string_of_error_category(saved.error())));
}

Result<void> check_definition(const Types::workflow_def& def) {
  if (def.parallel_limit < 1)
    return std::unexpected(
        error_category::Invalid_input{fmt::format("parallel_limit must be at least 1 (got {})", def.parallel_limit)});
  if (auto path = W::unresumable_approval(def.steps))
    return std::unexpected(error_category::Invalid_input{fmt::format(
        "Human_approval at step_path [{}] lies inside a Parallel or Map_reduce step and could never be resumed",
        W::dotted(*path))});
  return {};
}

Result<std::string> submit_workflow(t& rt, const W::registered_workflow& workflow, submit_options options) {
  if (auto ok = check_definition(workflow.def); !ok) return std::unexpected(ok.error());
  const run_plan plan = start_run(rt, workflow, options);
  (void)run_to_end(rt, plan, whole_run(*plan.workflow));
  return plan.run_id;
}

Result<std::string> submit_workflow_async(t& rt, const W::registered_workflow& workflow, submit_options options) {
  if (auto ok = check_definition(workflow.def); !ok) return std::unexpected(ok.error());
  auto plan = std::make_shared<const run_plan>(start_run(rt, workflow, options));
  fork_counted(rt, false, [plan](t& self) {
    try {
      (void)run_to_end(self, *plan, whole_run(*plan->workflow));
    } catch (const Control_exception&) {
      // Stopped with the runtime: nothing more is written.
    }
  });
  return plan->run_id;
}

Result<std::optional<Types::workflow_result>> invoke_workflow_sync(t& rt, const W::registered_workflow& workflow,
                                                                   submit_options options) {
  auto run_id = submit_workflow(rt, workflow, std::move(options));
  if (!run_id) return std::unexpected(run_id.error());
  auto run = Types::htbl_get(rt.workflow_runs, *run_id);
  if (!run) return std::unexpected(error_category::Internal{"workflow state missing"});
  if (const auto* done = std::get_if<workflow_status::Wf_completed>(&run->status)) return done->result;
  if (const auto* failed = std::get_if<workflow_status::Wf_failed>(&run->status))
    return std::unexpected(failed->error);
  if (std::holds_alternative<workflow_status::Wf_suspended>(run->status)) return std::nullopt;
  return std::unexpected(error_category::Internal{"workflow state non-terminal"});
}

Result<workflow_status> get_workflow_status(t& rt, const std::string& run_id) {
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (!run) return std::unexpected(error_category::Invalid_input{"Workflow not found"});
  return run->status;
}

Result<void> cancel_workflow(t& rt, const std::string& run_id) {
  auto& b = bg(rt);
  std::lock_guard finishing(b.finish_m);
  if (!Types::htbl_get(rt.workflow_runs, run_id))
    return std::unexpected(error_category::Invalid_input{"Workflow not found"});
  {
    std::lock_guard lock(b.m);
    b.cancelled.insert(run_id);
    b.suspensions.erase(run_id);
    if (auto it = b.running.find(run_id); it != b.running.end()) Cancellation::request_cancel(it->second);
    b.cv.notify_all();
  }
  fail_run(rt, run_id, error_category::Internal{"Cancelled"});
  return {};
}

Result<std::optional<Types::workflow_result>> resume_workflow(t& rt, const std::string& run_id) {
  auto found = resumable(rt, run_id);
  if (!found) return std::unexpected(found.error());
  const auto& roles = found->first.allowed_roles;
  if (roles && !roles->empty())
    return std::unexpected(error_category::Permission_denied{fmt::format(
        "Run '{}' waits for an approver in allowed_roles: [{}]; use approve_workflow", run_id, joined(*roles))});
  return resume_checked(rt, run_id, found->first, found->second, {});
}

Result<void> approve_workflow(t& rt, const std::string& run_id, const std::string& approver) {
  auto found = resumable(rt, run_id);
  if (!found) {
    // The definition's absence is checked after the approver, as before.
    auto run = Types::htbl_get(rt.workflow_runs, run_id);
    if (!run || !std::holds_alternative<workflow_status::Wf_suspended>(run->status))
      return std::unexpected(found.error());
  }
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  const auto& roles = std::get<workflow_status::Wf_suspended>(run->status).checkpoint.allowed_roles;
  if (roles && std::find(roles->begin(), roles->end(), approver) == roles->end())
    return std::unexpected(error_category::Permission_denied{
        fmt::format("Approver '{}' not in allowed_roles: [{}]", approver, joined(*roles))});
  if (!found) return std::unexpected(found.error());
  auto resumed = resume_checked(rt, run_id, found->first, found->second,
                                [&] { rt.publish(Types::event::Approval_granted{approver}); });
  if (!resumed) return std::unexpected(resumed.error());
  return {};
}

// ---------------------------------------------------------------------------
// Creation and close

void seams::reload_workflows(t& rt) {
  rt.workflows = std::make_shared<workflow_background>();
  if (auto defs = rt.services.persistence.load_all_workflow_defs()) {
    for (const auto& [id, json] : *defs) {
      auto def = Types::workflow_def_of_json(json);
      if (!def) {
        Log::error(fmt::format("reload: workflow definition {} does not decode: {}", id, def.error()));
        continue;
      }
      Types::htbl_set(rt.workflow_defs, id, std::make_shared<const W::registered_workflow>(W::registered_workflow{*def}));
    }
  } else {
    Log::error("reload: load_all_workflow_defs failed: " + string_of_error_category(defs.error()));
  }
  auto suspended = rt.services.persistence.load_all_suspended_workflows();
  if (!suspended) {
    Log::error("reload: load_all_suspended_workflows failed: " + string_of_error_category(suspended.error()));
    return;
  }
  for (const auto& [id, checkpoint] : *suspended) {
    const std::string run_id = Types::Workflow_run_id::to_string(id);
    set_status(rt, run_id, checkpoint.workflow_id, workflow_status::Wf_suspended{checkpoint});
    // No deadline is stored: the approval step's full timeout runs again from now.
    auto def = Types::htbl_get(rt.workflow_defs, checkpoint.workflow_id);
    if (!def) continue;
    auto step = W::step_at((*def)->def.steps, checkpoint.step_path);
    const auto* approval = step ? std::get_if<Types::workflow_step::Human_approval>(&*step) : nullptr;
    if (!approval) continue;
    const double deadline = W::deadline_after(Clock::now(), approval->timeout);
    W::record(run_id, deadline, rt.cancellation_root.token());
    arm_deadline(rt, run_id, deadline);
  }
}

void seams::stop_workflows(t& rt) {
  if (!rt.workflows) return;
  auto& b = bg(rt);
  std::unique_lock lock(b.m);
  b.closing = true;
  for (auto& [id, token] : b.running) Cancellation::request_cancel(token);
  b.cv.notify_all();
  b.cv.wait(lock, [&] { return b.active == 0; });
}

}  // namespace vey::Runtime
