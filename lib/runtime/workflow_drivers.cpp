// The runtime's workflow drivers: start, finish, suspend, cancel and resume
// workflow runs, and reload them at creation.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "runtime/runtime_seams.hpp"
#include "runtime/workflow_drivers_internal.hpp"
#include "storage/checkpoint_text.hpp"

namespace vey::Runtime {

namespace drivers {

namespace {

// The suspension number the runtime holds for the run (0 when none).
std::int64_t held_suspension(workflow_background& b, const std::string& run_id) {
  std::lock_guard lock(b.m);
  auto it = b.suspensions.find(run_id);
  return it == b.suspensions.end() ? 0 : it->second.suspension;
}

}  // namespace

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

namespace {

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

}  // namespace

Result<bool> claim_stored(t& rt, const std::string& run_id, std::int64_t suspension, const workflow_status& status) {
  auto claimed =
      rt.services.persistence.claim_suspended_workflow(Types::Workflow_run_id::of_string(run_id), suspension, status);
  if (!claimed) Log::error("claim_suspended_workflow failed: " + string_of_error_category(claimed.error()));
  return claimed;
}

namespace {

bool was_cancelled(t& rt, const std::string& run_id) {
  std::lock_guard lock(bg(rt).m);
  return bg(rt).cancelled.contains(run_id);
}

}  // namespace

void fail_run(t& rt, const std::string& run_id, const std::string& workflow_id, const error_category& error) {
  set_status(rt, run_id, workflow_id, workflow_status::Wf_failed{error});
  save_state(rt, run_id, workflow_status::Wf_failed{error}, std::nullopt);
  rt.publish(Types::event::Workflow_failed{Types::Workflow_run_id::of_string(run_id), error});
}

// ---------------------------------------------------------------------------
// Running

namespace {

// The texts of a run's checkpoints after its steps, which all hold the
// definition's id and the run's variables: written once, at the first step
// (Checkpoint_text). Steps of Parallel branches save from their own threads,
// one at a time.
struct step_checkpoints {
  std::mutex m;
  // Guarded by m. The writer, or why the variables have no JSON text.
  std::optional<std::expected<Checkpoint_text, std::string>> text;
};

struct run_plan {
  std::string run_id;
  run_workflow workflow;
  std::shared_ptr<const run_definition> definition;  // the workflow's text, stored with the run
  Types::json_pairs variables;
  Workspace::t workspace;
  std::shared_ptr<const Tool_registry> registry;
  bool fresh;  // a new run: it saves a checkpoint after every completed step
  std::int64_t suspension = 0;  // the suspension a resumed run was claimed at
  std::shared_ptr<step_checkpoints> checkpoints = std::make_shared<step_checkpoints>();
  // Whether a step's write has stored the run's row naming its definition:
  // the row keeps naming it and stored texts are never deleted, so later
  // steps' writes need not carry it.
  std::shared_ptr<std::atomic<bool>> named = std::make_shared<std::atomic<bool>>(false);
};

// A step's write of the run as running at the checkpoint `text`, carrying
// the run's definition until such a write has landed.
Write_result<bool> save_step(const persistence_service& p, const Types::Workflow_run_id& id, std::string_view text,
                             lock_wait wait, const run_definition* definition, std::atomic<bool>& named) {
  auto saved = p.save_workflow_state_text(id, workflow_status::Wf_running{}, text, wait, named ? nullptr : definition);
  if (saved && *saved) named = true;
  return saved;
}

// Publishes the step's completion and saves the run as running with the
// checkpoint {definition id, path, run variables, [output]}.
void checkpoint_cb(t& rt, const run_plan& plan, const W::execution_context& base, const W::step_path& path,
                   const Json& output) {
  rt.publish(Types::event::Workflow_step_completed{W::dotted(path)});
  auto& saved = *plan.checkpoints;
  std::lock_guard writing(saved.m);
  if (!saved.text) saved.text = Checkpoint_text::make(plan.workflow.def().id, plan.variables);
  std::optional<std::expected<std::string_view, std::string>> text;
  if (*saved.text) text = (*saved.text)->write(path, std::span(&output, 1), std::nullopt);
  // A checkpoint no reload could read ends the run here.
  if (text && *text && (*saved.text)->too_deep()) base.bounds->refuse(*(*saved.text)->too_deep(), base.token);
  std::lock_guard finishing(bg(rt).finish_m);
  if (was_cancelled(rt, plan.run_id)) return;
  if (text && *text) {
    const std::string_view written = **text;  // the writer's, until its next step
    const auto id = Types::Workflow_run_id::of_string(plan.run_id);
    write_state(
        rt, plan.run_id,
        [id, written, definition = plan.definition.get(), named = plan.named.get()](const persistence_service& p,
                                                                                     lock_wait wait) {
          return save_step(p, id, written, wait, definition, *named);
        },
        [&]() -> state_write {
          return [id, kept = std::string(written), definition = plan.definition, named = plan.named](
                     const persistence_service& p, lock_wait wait) {
            return save_step(p, id, kept, wait, definition.get(), *named);
          };
        });
    return;
  }
  // A value JSON cannot carry: the save reports it as for any checkpoint.
  W::execution_context plain = base;
  plain.checkpoint_callback = {};
  plain.parallel_approval = {};
  plain.variables = plan.variables;
  save_state(rt, plan.run_id, workflow_status::Wf_running{}, W::make_checkpoint(path, plain, {output}),
             plan.definition);
}

W::execution_context context_for(t& rt, const run_plan& plan, const Cancellation::token& token) {
  const auto& def = plan.workflow.def();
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
      .workflow_lookup = [&rt](const std::string& id) { return find_registered_workflow(rt, id); },
      .checkpoint_callback = {},
      .run_id = plan.run_id,
      .workflow_id = [id = def.id] { return std::optional<std::string>(id); },
      .workspace = plan.workspace,
      .run_base = std::move(base),
  };
  // A resumed run has neither: its steps save no checkpoint, and a Parallel
  // branch paused for a tool approval ends with its marker, unstored.
  if (plan.fresh) {
    ctx.checkpoint_callback = [&rt, &plan, base_ctx = ctx](const W::step_path& path, const Json& output) {
      checkpoint_cb(rt, plan, base_ctx, path, output);
    };
    ctx.parallel_approval = [&rt](const Engine::Approval_pending::info& p) { return parallel_approval_cb(rt, p); };
  }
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
  std::shared_ptr<const W::run_bounds> bounds;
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
      bounds = ctx.bounds;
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
    {
      std::lock_guard lock(b.m);
      if (b.closing || b.cancelled.contains(plan.run_id)) return {};
    }
    // A run refused at a bound cancels its token, which a thread of its
    // scope may end with.
    auto refusal = bounds ? bounds->refusal() : std::nullopt;
    if (!refusal) throw;
    outcome = std::unexpected(std::move(*refusal));
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    outcome = std::unexpected(error_category::Internal{Text::current_exception_text()});
  }

  // A run whose checkpoint cannot be stored, or no reload could read, fails
  // rather than wait where it would be lost.
  if (suspension) {
    if (auto refused = Checkpoint_text::unstorable(suspension->checkpoint())) {
      W::remove(plan.run_id);
      outcome = std::unexpected(std::move(*refused));
      suspension.reset();
    }
  }
  if (suspension) {
    {
      std::lock_guard finishing(b.finish_m);
      if (was_cancelled(rt, plan.run_id)) return {};
      const auto& cp = suspension->checkpoint();
      const std::int64_t number = plan.suspension + 1;
      // Held before the run table shows the suspension: an approval that
      // sees it resumes into this run's definition.
      {
        std::lock_guard lock(b.m);
        b.suspensions.insert_or_assign(plan.run_id, held_run{number, plan.workflow});
      }
      set_status(rt, plan.run_id, plan.workflow.def().id, workflow_status::Wf_suspended{cp});
      save_suspended(rt, plan.run_id, number, cp, plan.definition);
      rt.publish(Types::event::Approval_requested{suspension->prompt(),
                                                  suspension->allowed_roles().value_or(std::vector<std::string>{})});
      if (auto entry = W::lookup(plan.run_id)) arm_deadline(rt, plan.run_id, W::deadline_of(*entry), number);
    }
    return {run_end::kind::Suspended, std::nullopt, std::nullopt};
  }
  std::lock_guard finishing(b.finish_m);
  {
    std::lock_guard lock(b.m);
    if (b.closing || b.cancelled.contains(plan.run_id)) return {};
  }
  if (outcome && *outcome) {
    // A result may be large: the run table's is its one copy.
    workflow_status completed = workflow_status::Wf_completed{std::move(**outcome)};
    set_status(rt, plan.run_id, plan.workflow.def().id, completed);
    save_state(rt, plan.run_id, completed, std::nullopt);
    rt.publish(Types::event::Workflow_completed{Types::Workflow_run_id::of_string(plan.run_id)});
    return {run_end::kind::Completed, std::move(std::get<workflow_status::Wf_completed>(completed).result),
            std::nullopt};
  }
  error_category error = outcome ? outcome->error() : error_category::Internal{"workflow run ended without outcome"};
  fail_run(rt, plan.run_id, plan.workflow.def().id, error);
  return {run_end::kind::Failed, std::nullopt, error};
}

// The plan of a new run: the definition's variables, then the caller's.
run_plan start_run(t& rt, run_workflow workflow, const submit_options& options) {
  const auto& def = workflow.def();
  run_plan plan{
      .run_id = Types::Workflow_run_id::to_string(Types::Workflow_run_id::create()),
      .workflow = workflow,
      .definition = workflow.text(),
      .variables = def.variables,
      .workspace = options.workspace ? *options.workspace : rt.workspace,
      .registry = nullptr,
      .fresh = true,
  };
  plan.variables.insert(plan.variables.end(), options.variables.begin(), options.variables.end());
  plan.registry = per_call_registry(rt, plan.workspace);
  set_status(rt, plan.run_id, def.id, workflow_status::Wf_running{});
  rt.publish(Types::event::Workflow_started{Types::Workflow_run_id::of_string(plan.run_id)});
  return plan;
}

// A run of `workflow`: its definition as this runtime holds it, written out
// here only when it holds none of that text.
run_workflow run_of(t& rt, const W::registered_workflow& workflow) {
  auto text = text_of(workflow.def);
  auto held = find_held(bg(rt), text.digest);
  if (!held) held = hold(bg(rt), std::move(text), workflow.def);
  return run_workflow{std::move(held), workflow.on_complete};
}

run_body whole_run(const run_workflow& workflow) {
  return [&workflow](const W::execution_context& ctx) {
    return W::execute_workflow(ctx, workflow.def(), workflow.on_complete);
  };
}

std::string joined(const std::vector<std::string>& roles) {
  std::string out;
  for (std::size_t i = 0; i < roles.size(); ++i) out += (i ? "; " : "") + roles[i];
  return out;
}

// The checkpoint of a run suspended in the run table, or why it is not:
// not in the table, or another status there.
Result<Types::workflow_checkpoint> table_checkpoint(t& rt, const std::string& run_id) {
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (!run) return std::unexpected(error_category::Invalid_input{"Workflow not found"});
  const auto* suspended = std::get_if<workflow_status::Wf_suspended>(&run->status);
  if (!suspended) return std::unexpected(error_category::Invalid_input{"Workflow is not suspended"});
  return suspended->checkpoint;
}

// table_checkpoint, and "Workflow is not suspended" also when another
// runtime on the database has taken the suspension the run table holds, or
// the run has moved on from it, since. A write of the run's state still
// pending is tried first; its failure, or a failed look at the database, is
// the error.
Result<Types::workflow_checkpoint> suspended_checkpoint(t& rt, const std::string& run_id) {
  auto checkpoint = table_checkpoint(rt, run_id);
  if (!checkpoint) return checkpoint;
  if (auto landed = land_pending_write(rt, run_id, lock_wait::Busy_timeout); !landed)
    return std::unexpected(landed.error());
  auto stored = rt.services.persistence.is_workflow_suspended(Types::Workflow_run_id::of_string(run_id),
                                                              held_suspension(bg(rt), run_id));
  if (!stored) {
    Log::error("is_workflow_suspended failed: " + string_of_error_category(stored.error()));
    return std::unexpected(stored.error());
  }
  if (!*stored) return std::unexpected(error_category::Invalid_input{"Workflow is not suspended"});
  return checkpoint;
}

// The failure of a run whose deadline has passed, failed here as its
// deadline fails it when the timer has not done so yet (an approval's read
// of the run's text may just have armed a deadline already past); none
// while the deadline has not come.
std::optional<error_category> fail_if_due(t& rt, const std::string& run_id) {
  auto& b = bg(rt);
  std::optional<std::uint64_t> due;
  {
    std::lock_guard lock(b.m);
    auto it = b.armed.find(run_id);
    if (it != b.armed.end() && it->second.deadline <= Clock::now()) due = it->second.generation;
  }
  if (!due) return std::nullopt;
  expire(rt, run_id, *due);
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  const auto* failed = run ? std::get_if<workflow_status::Wf_failed>(&run->status) : nullptr;
  return failed ? failed->error : error_category::Timeout{};
}

// A suspended run taken for a resume.
struct claimed_run {
  Types::workflow_checkpoint checkpoint;
  run_workflow definition;
  std::int64_t suspension;  // the suspension taken
};

// Takes the suspended run for a resume into `found`, its definition: its row
// in the database moves from "suspended" under the suspension number the run
// table's entry holds to "running" with this runtime as the claim's holder
// (so that no other runtime on the database resumes that suspension too, the
// checkpoint staying stored until the run ends or suspends again), its
// deadline no longer fires, and the run table says Wf_running. "Workflow is
// not suspended" when the run table or the database holds that suspension as
// taken, which the claim itself finds out; the database's error when the
// claim fails (nothing is taken). A run whose definition is lost is failed
// with that error instead, once the claim is won, and answers it (a claim
// that fails is then tried again, as its deadline would be).
Result<claimed_run> claim_suspension(t& rt, const std::string& run_id, resume_definition found) {
  auto& b = bg(rt);
  std::lock_guard finishing(b.finish_m);
  {
    std::lock_guard lock(b.m);
    if (b.closing) return std::unexpected(error_category::Internal{"runtime is closing"});
  }
  auto checkpoint = table_checkpoint(rt, run_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  const std::int64_t suspension = held_suspension(b, run_id);
  const workflow_status taken =
      found.lost ? workflow_status{workflow_status::Wf_failed{*found.lost}} : workflow_status{workflow_status::Wf_running{}};
  auto claimed = claim_stored(rt, run_id, suspension, taken);
  if (!claimed) {
    if (found.lost) arm_deadline(rt, run_id, Clock::now() + kDeadlineRetry, suspension);
    return std::unexpected(claimed.error());
  }
  if (!*claimed) return std::unexpected(error_category::Invalid_input{"Workflow is not suspended"});
  {
    std::lock_guard lock(b.m);
    disarm_locked(b, run_id);
    b.suspensions.erase(run_id);
  }
  W::remove(run_id);
  if (found.lost) {
    fail_run(rt, run_id, checkpoint->workflow_id, *found.lost);
    return std::unexpected(*found.lost);
  }
  set_status(rt, run_id, "", workflow_status::Wf_running{});
  return claimed_run{std::move(*checkpoint), std::move(found.definition), suspension};
}

// Runs a claimed run on from its checkpoint: its result, none when it
// suspended again, or its error. It completes through the on_complete it
// was submitted with here, else through that of the registration of its id
// whose text is the run's, if any.
Result<std::optional<Types::workflow_result>> resume_claimed(t& rt, const std::string& run_id,
                                                             const claimed_run& claimed) {
  const auto& checkpoint = claimed.checkpoint;
  run_workflow workflow = claimed.definition;
  const auto& def = workflow.def();
  if (!workflow.on_complete) {
    auto registered = Types::htbl_get(rt.workflow_defs, def.id);
    if (registered && (*registered)->definition->text.digest == workflow.definition->text.digest)
      workflow.on_complete = (*registered)->on_complete;
  }
  const run_plan plan{
      .run_id = run_id,
      .workflow = workflow,
      .definition = workflow.text(),
      .variables = checkpoint.variables,
      .workspace = rt.workspace,
      .registry = std::shared_ptr<const Tool_registry>(rt.shared_from_this(), &rt.tool_registry),
      .fresh = false,
      .suspension = claimed.suspension,
  };
  const double started = Clock::now();
  auto end = run_to_end(rt, plan, [&](const W::execution_context& ctx) -> Result<Types::workflow_result> {
    auto output = W::resume_from_checkpoint(ctx, def.steps, checkpoint);
    if (!output) return std::unexpected(output.error());
    Types::workflow_result result{
        .outputs = {{"result", std::move(*output)}},
        .status = Types::workflow_result_status::Success,
        .elapsed = Clock::now() - started,
        .metadata = {{"workflow_id", def.id}, {"workflow_name", def.name}},
    };
    if (workflow.on_complete) workflow.on_complete(result);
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
  // Stopped by close: the run waits again at the same suspension, for this
  // runtime after a restart and for any other runtime holding it.
  if (!was_cancelled(rt, run_id)) save_suspended(rt, run_id, claimed.suspension, checkpoint, plan.definition);
  return std::unexpected(error_category::Internal{"Cancelled"});
}

}  // namespace
}  // namespace drivers

using namespace drivers;

// ---------------------------------------------------------------------------
// Operations

std::shared_ptr<const workflow_registration> register_workflow(t& rt, W::registered_workflow workflow,
                                                               std::optional<stored_definition> replaces) {
  const std::string id = workflow.def.id;
  auto& b = bg(rt);
  Json json = Types::workflow_def_to_json(workflow.def);
  auto registration = registration_of(b, std::move(workflow), json);
  auto stored = std::make_shared<const definition_write>(definition_write{id, std::move(json), std::move(replaces)});
  Types::htbl_set(rt.workflow_defs, id, registration);
  // Pending until it lands, replacing an older registration's: a run's write
  // carries it meanwhile, and a retry never lands an older one after it.
  {
    std::lock_guard saving(b.saving_m);
    b.definitions[id].pending = workflow_background::kept_definition{std::move(stored), ++b.definition_versions};
  }
  auto failed = land_definition(rt, id, lock_wait::Busy_timeout, true, false);
  // A definition dropped is logged as it is dropped.
  if (failed && failed->may_land_later()) {
    log_failed_definition(id, *failed);
    retry_writes_later(rt);
  }
  return registration;
}

std::optional<W::registered_workflow> find_registered_workflow(t& rt, const std::string& id) {
  auto found = Types::htbl_get(rt.workflow_defs, id);
  if (!found) return std::nullopt;
  return W::registered_workflow{(*found)->definition->def, (*found)->on_complete};
}

Result<void> check_definition(const Types::workflow_def& def) {
  if (auto at = Types::non_finite_number_at(def))
    return std::unexpected(error_category::Invalid_input{
        fmt::format("non-finite number at {}: a stored definition cannot hold one", *at)});
  if (def.parallel_limit < 1)
    return std::unexpected(
        error_category::Invalid_input{fmt::format("parallel_limit must be at least 1 (got {})", def.parallel_limit)});
  if (auto path = W::unresumable_approval(def.steps))
    return std::unexpected(error_category::Invalid_input{fmt::format(
        "Human_approval at step_path [{}] lies inside a Parallel or Map_reduce step and could never be resumed",
        W::dotted(*path))});
  return {};
}

Result<stored_definition> check_resubmission(t& rt, const Types::workflow_def& def) {
  const std::string text = Types::workflow_def_to_json(def).dump();
  auto registered = Types::htbl_get(rt.workflow_defs, def.id);
  const bool same_as_registered = registered && (*registered)->definition->text.text == text;
  auto basis = rt.services.persistence.load_workflow_def_text(def.id);
  if (!basis) {
    Log::error("load_workflow_def_text failed: " + string_of_error_category(basis.error().error));
    // The registered definition again: kept with no basis, it lands only
    // where none is stored or an identical one is.
    if (same_as_registered && basis.error().met_a_lock()) return stored_definition{};
    return std::unexpected(basis.error().error);
  }
  // The stored definition's text as this runtime writes it (none: none
  // stored, or one that does not read).
  std::optional<std::string> stored;
  if (basis->text && *basis->text == text) {
    stored = text;
  } else if (basis->text) {
    if (auto decoded = definition_of_text(*basis->text)) stored = Types::workflow_def_to_json(*decoded).dump();
  }
  if (same_as_registered && (!stored || *stored == text)) return *basis;
  bool here = false;
  Types::htbl_iter(rt.workflow_runs, [&](const std::string&, const Types::workflow_run& run) {
    const auto* s = std::get_if<workflow_status::Wf_suspended>(&run.status);
    here = here || (s && s->checkpoint.workflow_id == def.id);
  });
  auto found = rt.services.persistence.has_suspended_workflow_runs(def.id);
  if (!found) {
    Log::error("has_suspended_workflow_runs failed: " + string_of_error_category(found.error()));
    return std::unexpected(found.error());
  }
  const bool elsewhere = *found;
  // Runs waiting here resume into the registered definition; those stored as
  // waiting (from any runtime), into the stored one.
  const bool changes_registered = registered && !same_as_registered;
  const bool changes_stored = stored && *stored != text && (elsewhere || !registered);
  if (!(here || elsewhere) || !(changes_registered || changes_stored)) return *basis;
  return std::unexpected(error_category::Invalid_input{
      fmt::format("Workflow '{}' has suspended runs, which resume into its registered definition; a changed "
                  "definition needs another id",
                  def.id)});
}

namespace {

Result<std::string> submit_run(t& rt, run_workflow workflow, const submit_options& options) {
  if (auto ok = check_definition(workflow.def()); !ok) return std::unexpected(ok.error());
  const run_plan plan = start_run(rt, std::move(workflow), options);
  (void)run_to_end(rt, plan, whole_run(plan.workflow));
  return plan.run_id;
}

}  // namespace

Result<std::string> submit_workflow(t& rt, const W::registered_workflow& workflow, submit_options options) {
  if (auto ok = check_definition(workflow.def); !ok) return std::unexpected(ok.error());
  return submit_run(rt, run_of(rt, workflow), options);
}

Result<std::string> submit_workflow(t& rt, const workflow_registration& registration, submit_options options) {
  return submit_run(rt, run_workflow{registration.definition, registration.on_complete}, options);
}

Result<std::string> submit_workflow_async(t& rt, const W::registered_workflow& workflow, submit_options options) {
  if (auto ok = check_definition(workflow.def); !ok) return std::unexpected(ok.error());
  auto plan = std::make_shared<const run_plan>(start_run(rt, run_of(rt, workflow), options));
  fork_counted(rt, false, [plan](t& self) {
    try {
      (void)run_to_end(self, *plan, whole_run(plan->workflow));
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
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (!run) return std::unexpected(error_category::Invalid_input{"Workflow not found"});
  {
    std::lock_guard lock(b.m);
    b.cancelled.insert(run_id);
    disarm_locked(b, run_id);
    b.suspensions.erase(run_id);
    if (auto it = b.running.find(run_id); it != b.running.end()) Cancellation::request_cancel(it->second);
    b.cv.notify_all();
  }
  fail_run(rt, run_id, run->workflow_id, error_category::Internal{"Cancelled"});
  return {};
}

Result<std::optional<Types::workflow_result>> resume_workflow(t& rt, const std::string& run_id) {
  auto checkpoint = suspended_checkpoint(rt, run_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  const auto& roles = checkpoint->allowed_roles;
  if (roles && !roles->empty())
    return std::unexpected(error_category::Permission_denied{fmt::format(
        "Run '{}' waits for an approver in allowed_roles: [{}]; use approve_workflow", run_id, joined(*roles))});
  auto found = definition_for_resume(rt, run_id, *checkpoint);
  if (!found) return std::unexpected(found.error());
  if (auto failed = fail_if_due(rt, run_id)) return std::unexpected(std::move(*failed));
  auto claimed = claim_suspension(rt, run_id, std::move(*found));
  if (!claimed) return std::unexpected(claimed.error());
  return resume_claimed(rt, run_id, *claimed);
}

Result<void> approve_workflow(t& rt, const std::string& run_id, const std::string& approver) {
  auto checkpoint = suspended_checkpoint(rt, run_id);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  const auto& roles = checkpoint->allowed_roles;
  if (roles && std::find(roles->begin(), roles->end(), approver) == roles->end())
    return std::unexpected(error_category::Permission_denied{
        fmt::format("Approver '{}' not in allowed_roles: [{}]", approver, joined(*roles))});
  auto found = definition_for_resume(rt, run_id, *checkpoint);
  if (!found) return std::unexpected(found.error());
  if (auto failed = fail_if_due(rt, run_id)) return std::unexpected(std::move(*failed));
  auto claimed = claim_suspension(rt, run_id, std::move(*found));
  if (!claimed) return std::unexpected(claimed.error());
  // Only the approval that took the run is granted.
  rt.publish(Types::event::Approval_granted{approver});
  auto resumed = resume_claimed(rt, run_id, *claimed);
  if (!resumed) return std::unexpected(resumed.error());
  return {};
}

// ---------------------------------------------------------------------------
// Creation and close

namespace drivers {
namespace {

void reload_definitions(t& rt) {
  auto defs = rt.services.persistence.load_all_workflow_defs();
  if (!defs) {
    Log::error("reload: load_all_workflow_defs failed: " + string_of_error_category(defs.error()));
    return;
  }
  for (const auto& [id, json] : *defs) {
    auto def = Types::workflow_def_of_json(json);
    if (!def) {
      Log::error(fmt::format("reload: workflow definition {} does not decode: {}", id, def.error()));
      continue;
    }
    const Json written = Types::workflow_def_to_json(*def);
    Types::htbl_set(rt.workflow_defs, id, registration_of(bg(rt), W::registered_workflow{std::move(*def)}, written));
  }
}

// What the reads of definition texts found for runs taken up at once, by
// digest, so that each text this runtime does not hold is read once. Once a
// read meets another connection's lock, the texts not read yet are not read
// now, each waiting for that lock in turn, but left to the timer's reads. In
// a pass of the timer (`in_pass`), each read waits for its turn among the
// pass's steps (between_steps), and close leaves the rest unread.
struct taken_up_reads {
  bool in_pass = false;
  std::map<std::string, Write_result<text_found>> texts;
  std::optional<write_failure> left;  // the first read that met a lock, or close

  Write_result<text_found>& of(t& rt, const std::string& digest, lock_wait wait) {
    auto read = texts.find(digest);
    if (read != texts.end()) return read->second;
    if (!left && in_pass && !between_steps(rt))
      left = write_failure{error_category::Internal{"Load definition text: the runtime is closing"}, 0};
    const bool closing = left && !left->met_a_lock();
    auto got = left ? Write_result<text_found>(std::unexpected(*left)) : held_or_stored(rt, digest, wait);
    if (!got && !left && got.error().met_a_lock()) left = got.error();
    if (!got && !closing) log_unread_text(digest, got.error());
    return texts.emplace(digest, std::move(got)).first->second;
  }
};

// Puts a run stored as suspended into the run table with the definition it
// runs, its deadline armed by that definition's approval step from now. The
// text is read first (once per text for all the runs of `reads`, its failure
// logged once; not now once a read of `reads` met a lock); the run shows as
// suspended only once what an approval or its deadline needs is in place. A
// text whose read failed waits for the timer's reads (which the caller
// starts), and an approval's or resume's, the deadline armed from now once
// one succeeds; a run whose text is missing or does not decode fails now,
// claimed as its approval would claim it. A read waits for the file as
// `wait` says. A row stored before runs named their definition holds none:
// its deadline comes from its id's registration now, and it resumes into
// the one registered when it is resumed.
void take_up(t& rt, const suspended_run& run, taken_up_reads& reads, lock_wait wait) {
  const std::string run_id = Types::Workflow_run_id::to_string(run.run_id);
  const auto& checkpoint = run.checkpoint;
  const double now = Clock::now();
  held_run held{run.suspension};
  std::shared_ptr<const held_definition> deadline_from;  // a row naming no text: its id's registration now
  if (run.definition_digest) {
    const std::string& digest = *run.definition_digest;
    if (auto found = find_held(bg(rt), digest)) {
      held.definition = run_workflow{std::move(found)};
    } else {
      const auto& read = reads.of(rt, digest, wait);
      if (!read) {
        held.awaiting = awaited_text{digest, checkpoint.workflow_id, now, checkpoint.step_path};
      } else if (read->held) {
        held.definition = run_workflow{read->held};
      } else {
        held.lost = lost_definition(run_id, checkpoint.workflow_id, digest, read->why);
      }
    }
  } else if (auto registered = Types::htbl_get(rt.workflow_defs, checkpoint.workflow_id)) {
    deadline_from = (*registered)->definition;
  } else {
    Log::error(fmt::format("reload: run {} waits for workflow definition '{}', which is not stored", run_id,
                           checkpoint.workflow_id));
  }
  const auto definition = held.definition.definition ? held.definition.definition : deadline_from;
  const bool lost = held.lost.has_value();
  std::optional<std::uint64_t> failing;
  auto& b = bg(rt);
  {
    std::lock_guard finishing(b.finish_m);
    {
      std::lock_guard lock(b.m);
      b.suspensions.insert_or_assign(run_id, std::move(held));
    }
    set_status(rt, run_id, checkpoint.workflow_id, workflow_status::Wf_suspended{checkpoint});
    if (lost) {
      failing = arm_deadline(rt, run_id, now, run.suspension);
    } else if (definition) {
      // No deadline is stored: the approval step's full timeout runs again from now.
      auto step = W::step_at(definition->def.steps, checkpoint.step_path);
      const auto* approval = step ? std::get_if<Types::workflow_step::Human_approval>(&*step) : nullptr;
      if (approval) {
        const double deadline = W::deadline_after(now, approval->timeout);
        W::record(run_id, deadline, rt.cancellation_root.token());
        arm_deadline(rt, run_id, deadline, run.suspension);
      }
    }
  }
  // Failed here rather than on the timer's thread: the run never waits.
  if (failing) expire(rt, run_id, *failing);
}

}  // namespace

Write_result<void> release_abandoned_claims(t& rt, bool take_up_released, lock_wait wait) {
  auto released = rt.services.persistence.release_abandoned_claims(wait);
  if (!released) return std::unexpected(std::move(released.error()));
  std::set<std::string> ids;
  for (const auto& id : *released) {
    ids.insert(Types::Workflow_run_id::to_string(id));
    Log::warn(fmt::format("reload: run {} waits again: the runtime that resumed it is gone",
                          Types::Workflow_run_id::to_string(id)));
  }
  if (!take_up_released || ids.empty()) return {};
  auto suspended = rt.services.persistence.load_suspended_workflow_runs();
  if (!suspended) {
    Log::error("reload: load_suspended_workflow_runs failed: " + string_of_error_category(suspended.error()));
    return {};
  }
  taken_up_reads reads;
  reads.in_pass = true;
  for (const auto& run : *suspended)
    if (ids.contains(Types::Workflow_run_id::to_string(run.run_id))) take_up(rt, run, reads, wait);
  return {};
}

}  // namespace drivers

void seams::reload_workflows(t& rt) {
  rt.workflows = std::make_shared<workflow_background>();
  auto& b = bg(rt);
  reload_definitions(rt);
  // Refused (the file locked past the busy timeout): tried again while the
  // runtime lives, so that runs under this runtime's own slot do not wait
  // for it to close.
  if (auto released = release_abandoned_claims(rt, false, lock_wait::Busy_timeout); !released) {
    Log::error("reload: release_abandoned_claims failed: " + string_of_error_category(released.error().error));
    std::lock_guard saving(b.saving_m);
    b.release_pending = released.error().may_land_later();
  }
  auto suspended = rt.services.persistence.load_suspended_workflow_runs();
  if (!suspended) {
    Log::error("reload: load_suspended_workflow_runs failed: " + string_of_error_category(suspended.error()));
  } else {
    taken_up_reads reads;
    for (const auto& run : *suspended) take_up(rt, run, reads, lock_wait::Busy_timeout);
  }
  // The timer's reads of the texts runs wait for start a second after the
  // last take-up, not while it still reads: each text is read once here.
  bool retry = awaits_a_text(b);
  {
    std::lock_guard saving(b.saving_m);
    retry = retry || b.release_pending;
  }
  if (retry) retry_writes_later(rt);
}

void seams::stop_workflows(t& rt) {
  if (!rt.workflows) return;
  auto& b = bg(rt);
  {
    std::unique_lock lock(b.m);
    b.closing = true;
    for (auto& [id, token] : b.running) Cancellation::request_cancel(token);
    b.cv.notify_all();
    b.cv.wait(lock, [&] { return b.active == 0; });
  }
  // One last attempt at each write still pending, within close's shared
  // deadline; one that fails is dropped, so that a resumed run whose end it
  // held waits at its approval again once persistence has closed (and with
  // it the runtime's claims).
  retry_writes(rt, true);
}

std::vector<definition_holder_for_tests> definition_holders_for_tests(t& rt) {
  std::vector<definition_holder_for_tests> holders;
  auto add = [&](std::string holder, const std::shared_ptr<const held_definition>& held) {
    if (held) holders.push_back({std::move(holder), held->text.digest, held->text.text.data(), &held->def});
  };
  {
    std::lock_guard lock(bg(rt).m);
    for (const auto& [run_id, held] : bg(rt).suspensions) add(run_id, held.definition.definition);
  }
  Types::htbl_iter(rt.workflow_defs, [&](const std::string& id, const std::shared_ptr<const workflow_registration>& r) {
    add("registered " + id, r->definition);
  });
  return holders;
}

std::size_t held_definitions_for_tests(t& rt) {
  auto& table = *bg(rt).held;
  std::lock_guard lock(table.m);
  return static_cast<std::size_t>(std::count_if(table.by_digest.begin(), table.by_digest.end(),
                                                [](const auto& entry) { return !entry.second.expired(); }));
}

}  // namespace vey::Runtime
