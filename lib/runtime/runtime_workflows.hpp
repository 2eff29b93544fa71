// The runtime's operations on tasks, workflow runs, pending tool approvals
// and parallel agent invocations.
//
// Threads. Every operation may be called from any thread of the runtime's
// scope. Workflow runs started by submit_workflow, invoke_workflow_sync,
// resume_workflow and approve_workflow run on the calling thread (their
// Parallel branches on threads of a scope of their own, joined before the
// call returns); submit_workflow_async runs on a thread of the runtime's
// scope. Every suspension arms its approval deadline on the runtime's one
// timer (a thread of the runtime's scope, started with the first deadline),
// which fails the run when the deadline passes; a deadline already past
// fires at once. Closing the runtime cancels background runs and the timer
// and waits for them before persistence closes.
//
// Runtimes sharing a state database: every suspension of a run is numbered
// in its stored row, and a resume, an approval and a deadline first claim the
// row from "suspended" under the number of the suspension they act on, so
// that exactly one of them acts on each suspension; the others find the run
// not suspended (also when it has suspended again since). A claim that the
// database refuses (its lock held by another connection for longer than the
// busy timeout) is an error: nothing runs, the run stays suspended, and a
// deadline tries again a second later. A claim for a resume records the
// runtime's persistence as its holder; when a runtime opens the database,
// the runs whose holder is gone (it closed, or its process ended) wait again
// at the suspension they were taken from (a release the database refuses is
// tried again every second, and the runtime then takes those runs up).
//
// Writes of a run's state that the database refuses in a way a later try
// may change (write_failure::may_land_later: locked by another connection,
// full, an I/O error, a page read as damaged, as a disk's failed read is
// reported, a journal that cannot be opened, a file moved from its name or
// made read-only, ...) are not lost while the runtime lives: the latest of
// each run is tried again every second, each on its own and briefly, so that
// no call waits behind a retry (and before an approval, resume or deadline
// acts on the run), and once more at close, while a resumed run's claim
// stays held; a run's writes land in the order they were made. A failure no
// later try changes (a value that cannot be stored) is logged with the run's
// id and the write dropped (writes_dropped). The run table and the events do
// not wait for them. A definition
// whose write is refused so is kept the same way, by workflow id (a later
// registration of the id replaces it, and an older one never lands after a
// newer); it never lands over a different one another runtime stored after
// its submission looked (register_workflow).
//
// A run resumes into the definition it was submitted with, whichever
// runtime resumes it: the first stored step of a run and each suspension name
// that definition's text, stored once per distinct text in the same
// transaction (storage/persistence_service.hpp), and a resume, an approval and the
// deadline of a run taken up from the database use that text, never the
// definition registered under its id now. Rows stored before runs named
// their definition take their deadline from their id's registration when
// they are taken up, and resume into the one registered when they resume.
//
// A runtime holds one copy of each definition (held_definition: its text and
// the definition decoded) per distinct text, shared by the registrations and
// every run it holds that name it, whether submitted there or taken up from
// the database, and lets it go once none does. A run taken up is given its
// deadline from the moment it was taken up: at once when its text is held or
// can be read, else, whatever failed the read, once a later read succeeds
// (tried again every second, with the writes kept to try again, and by an
// approval or resume), firing at once when it has passed by then; until then
// it has no deadline. An approval or resume of a run whose deadline has
// passed fails it as its deadline would. A run whose text is missing or does
// not decode is failed at take-up, claimed as an approval would claim it.
//
// The timer's round of retries each second ends at the first write or read
// that meets another connection's lock (every later one would wait for it
// too); a write that meets a refusal every write meets
// (write_failure::refuses_every_write: a damaged page, a journal that cannot
// be opened, a file moved or read-only) ends its writes, the next round's
// starting with the write after it; and
// between any two of its writes and reads it serves the deadlines come due
// and stops for close.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Runtime {

// A workflow definition as a runtime holds it: its stored text (under its
// digest) and the definition decoded. One per distinct text in a runtime.
struct held_definition {
  run_definition text;
  Types::workflow_def def;
};

// A definition registered under its id: the one the runtime holds for its
// text (its digest computed once, at registration), and what a run of it
// calls when it ends (absent: nothing).
struct workflow_registration {
  std::shared_ptr<const held_definition> definition;
  Workflow_engine::completion on_complete{};
};

// ---------------------------------------------------------------------------
// Tasks (no caller in the system; offered as ready operations)

// A Pending task (no schedule, no retry policy, depend_mode All_success)
// put into the task table and saved (a failure is logged). Its id.
Types::Task_id submit_task(t& runtime, Types::task_input input, std::int64_t priority = 5, double timeout = 300.0);
// The table's status, else the stored one, else none (a load error is logged).
std::optional<Types::task_status> get_task_status(t& runtime, const Types::Task_id& id);
// Marks the task Cancelled, whatever its status. Invalid_input "Task not
// found".
Result<void> cancel_task(t& runtime, const Types::Task_id& id);
// Waiting_input becomes Scheduled. Invalid_input "Task not found" (table
// only), "Task is not waiting for approval".
Result<void> approve_task(t& runtime, const Types::Task_id& id);

// ---------------------------------------------------------------------------
// Pending tool approvals

// Stores the pause as the pending-approval payload under a fresh key and
// publishes Approval_requested; a failed save is logged as "<log_prefix>
// save_pending_approval failed (agent=%s tool=%s): %s". The key.
std::string store_pending_approval(t& runtime, const Engine::Approval_pending::info& pending,
                                   const std::string& log_prefix);

// The first descriptor named `name` of the first agent (table order) that has one.
std::optional<Types::tool_descriptor> find_tool_across_agents(t& runtime, const std::string& name);

// Stores a Parallel branch's pause and lets the branch go on with its
// suspended marker, which carries the stored key.
Workflow_engine::parallel_answer parallel_approval_cb(t& runtime, const Engine::Approval_pending::info& pending);

// Continues the run paused under `persist_id` with `outcome` (Rejected and
// Timeout end it). The stored pause is taken (deleted) before any event is
// published or anything continued, and only the caller whose delete removed
// it goes on: of several runtimes or processes resuming one pause, one acts
// and the others answer not found. Errors: Invalid_input "resume_approval: "
// and the refusal of Approval::check_outcome, with the pause left in place;
// Internal "resume_approval: load_pending_approval failed: %s"; Invalid_input
// "resume_approval: pending approval not found or expired (run_id=%s)" (also
// for a caller that found it taken by another); Internal "resume_approval:
// delete_pending_approval failed: %s", nothing published and the pause left
// in place; Invalid_input "resume_approval: agent '%s' not registered" (after
// Approval_handler_missing); or the continued run's error, the pause consumed
// by the last two. The outcome answers only the stored tool call; the
// agent's own handler decides any other request.
Result<void> resume_approval(t& runtime, const std::string& persist_id, const Approval::approval_outcome& outcome,
                             const std::string& approver);

// ---------------------------------------------------------------------------
// Workflows

struct submit_options {
  std::optional<Workspace::t> workspace{};  // the runtime's
  Types::json_pairs variables{};            // after the definition's own
};

// Stores the definition in the definitions table and the database (a failed
// save is logged, and kept to try again as above), replacing the one of the
// same id. Never fails. Given `replaces` (what check_resubmission found
// stored), the definition lands in the database only over that one or over
// one identical to it: when another runtime stored a different one since,
// it is not stored (logged). Runs already started keep the definitions
// they run. Answers the registration, which submit_workflow takes without
// writing the definition out again.
std::shared_ptr<const workflow_registration> register_workflow(
    t& runtime, Workflow_engine::registered_workflow workflow, std::optional<stored_definition> replaces = std::nullopt);

// The workflow registered under `id`, as the engine takes it (a copy).
std::optional<Workflow_engine::registered_workflow> find_registered_workflow(t& runtime, const std::string& id);

// Whether `def` may replace the definition of its id: yes when no run of
// that id is suspended, or when it is the registered one (which runs waiting
// here resume into) and, if runs are stored as suspended (by any runtime),
// the stored one (which they resume into after a reopen). Without a
// registered definition here, the stored one is compared (none stored, or
// one that does not read: yes). Otherwise Invalid_input "Workflow '%s' has
// suspended runs, which resume into its registered definition; a changed
// definition needs another id". Answers what the database holds for the id,
// for register_workflow. A failed look at the database is logged and
// answered as its error, but for a definition identical to the registered
// one whose look found the file locked by another connection: it answers
// that nothing is held (so it lands only where none or an identical one is).
Result<stored_definition> check_resubmission(t& runtime, const Types::workflow_def& def);

// Invalid_input when the definition can never run as written: a number that
// is not finite ("non-finite number at <JSON Pointer>: ...", see
// Types::non_finite_number_at), a parallel_limit below 1, or a
// Human_approval inside a Parallel or Map_reduce (which could never resume).
Result<void> check_definition(const Types::workflow_def& def);

// Runs the workflow on the calling thread to its end or to a suspension and
// answers the run id; the outcome is the run's status (and its events). A
// suspension whose checkpoint could not be stored and read back (nested too
// deep, or holding a non-finite number) fails the run instead, with the
// Invalid_input of Checkpoint_text::unstorable.
// After each step of a Sequential it stores the run as running with the
// checkpoint {definition id, the step's path, the run's variables, [the
// step's output]}, the variables written out once per run, so that a step
// costs the size of its output. Errors only from check_definition.
// A run of a registration shares its definition; any other definition is
// written out once for its digest and then shared with the runs and
// registrations of the same text.
Result<std::string> submit_workflow(t& runtime, const Workflow_engine::registered_workflow& workflow,
                                    submit_options options = {});
Result<std::string> submit_workflow(t& runtime, const workflow_registration& registration,
                                    submit_options options = {});
// The same on a thread of the runtime's scope; answers at once.
Result<std::string> submit_workflow_async(t& runtime, const Workflow_engine::registered_workflow& workflow,
                                          submit_options options = {});
// submit_workflow, then its outcome: the result, none when suspended, or the
// run's error.
Result<std::optional<Types::workflow_result>> invoke_workflow_sync(t& runtime,
                                                                   const Workflow_engine::registered_workflow& workflow,
                                                                   submit_options options = {});
// Invalid_input "Workflow not found".
Result<Types::workflow_status> get_workflow_status(t& runtime, const std::string& run_id);
// Marks the run failed with Internal "Cancelled" and stops it: its token is
// cancelled and its threads end at their next check. Invalid_input "Workflow
// not found".
Result<void> cancel_workflow(t& runtime, const std::string& run_id);

// Continues a suspended run from its checkpoint: none when it suspended
// again, else its result or error. A run whose deadline has passed (also one
// armed just now, from take-up, by this call's read of its text) is failed
// as the timer fails it (Approval_timeout, Wf_failed Timeout) if the timer
// has not yet, and answered with that failure; nothing of it runs. A run that completes
// calls the on_complete it was submitted with here, or else that of the
// registration of its id here whose text is the run's (none when there is
// no such registration). Errors before it runs:
// "Workflow not found", "Workflow is not suspended" (also when another
// runtime on the database took this suspension first, or the run has moved
// on from it), "Workflow definition '%s' not found (needed for resume)"
// (Invalid_input, for a run stored without its definition whose id has none
// registered; the run stays suspended), Permission_denied when the approval
// step names allowed roles (approve_workflow must decide), and the
// database's Internal error when it cannot be asked or claimed, or the text
// of the run's definition cannot be read (the run stays suspended). A run
// whose definition text is missing from the database, or does not read,
// fails (Workflow_failed) with Internal "Workflow run <run> of '<id>': the
// definition it was submitted with (text <digest>) is missing from the state
// database" (or "... does not read: <why>"), answered as the error. The
// stored row becomes "running", held by this runtime,
// and keeps its checkpoint until the resumed run ends or suspends again; a
// resume stopped by close stores the run as suspended again.
Result<std::optional<Types::workflow_result>> resume_workflow(t& runtime, const std::string& run_id);
// Checks that the run is suspended (here and, when stored, in the database)
// and the approver is in the checkpoint's allowed roles (Permission_denied
// "Approver '%s' not in allowed_roles: [%s]"), claims the run as
// resume_workflow does (failing it as there when its definition is lost or
// its deadline has passed),
// publishes Approval_granted once the claim is won, then resumes it into
// its own definition. A refusal or a failed claim is answered with its error and
// publishes nothing.
Result<void> approve_workflow(t& runtime, const std::string& run_id, const std::string& approver);

// Whether a write of a run's state, a definition or the release of claims is
// kept because the file refused it in a way a later try may change, to be
// tried again: the runtime's runs may not be stored yet, or ever, on a file
// damaged for good.
bool writes_kept(t& runtime);
// Whether a write of a run's state or of a definition was dropped, as no
// later try could land it, and no later write of that run or definition has
// landed since: what the runtime answered for it is not stored.
bool writes_dropped(t& runtime);

// ---------------------------------------------------------------------------
// Parallel agent invocations

struct parallel_spec {
  std::string agent_id;
  std::optional<std::string> input{};
  std::optional<Workspace::t> workspace{};
  std::optional<Engine::approval_handler> approval_handler{};
  bool blocking_approval = false;
};

struct parallel_result {
  std::vector<std::pair<parallel_spec, Json>> successes;
  std::vector<std::pair<parallel_spec, Types::error_category>> failures;
  std::optional<Json> merged;
};

// Runs every spec as an agent step at once, at most `parallel_limit` at a
// time, each to its end. A paused invocation succeeds with {"status":
// "suspended", "run_id": <stored key>, "agent_id", "tool_name",
// "expires_at"}. Under Fail_fast with a failure: the first failure's error.
// Invalid_input for a limit below 1.
Result<parallel_result> invoke_parallel(t& runtime, const std::vector<parallel_spec>& specs,
                                        std::int64_t parallel_limit = 4,
                                        Types::failure_policy policy = Types::failure_policy::Continue_on_failure{},
                                        std::function<Json(const std::vector<Json>&)> merge = {},
                                        std::optional<Cancellation::token> token = std::nullopt);

// ---------------------------------------------------------------------------
// For tests

// Who holds which copy of a definition: each held run (by run id) and each
// registration ("registered " and its id), with the digest of its text and
// the addresses of that text and of the definition decoded.
struct definition_holder_for_tests {
  std::string holder;
  std::string digest;
  const void* text = nullptr;
  const void* def = nullptr;
};
std::vector<definition_holder_for_tests> definition_holders_for_tests(t& runtime);
// The definitions the runtime holds (one per digest), whoever holds them.
std::size_t held_definitions_for_tests(t& runtime);

}  // namespace vey::Runtime
