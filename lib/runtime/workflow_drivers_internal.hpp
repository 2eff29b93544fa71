// The workflow drivers' own parts, shared by their files: the definitions a
// runtime holds and the texts its runs wait for
// (workflow_held_definitions.cpp), the writes of runs' states and their
// retries (workflow_state_writes.cpp), the approval deadlines and the timer
// (workflow_deadlines.cpp), and the runs themselves with their operations
// (workflow_drivers.cpp). Not for use outside those files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/runtime_workflows.hpp"

namespace vey::Runtime {

using Types::error_category;
namespace W = Workflow_engine;
using Types::workflow_status;

// A write of a run's state, waiting for the file's lock as it is told: true
// when it landed, false when another holder's claim holds the run's row, so
// that nothing of the run was written.
using state_write = std::function<Write_result<bool>(const persistence_service&, lock_wait)>;

// The definition a run runs (its text as stored with the run, and decoded),
// and the on_complete it was submitted with (absent for a run taken up).
struct run_workflow {
  std::shared_ptr<const held_definition> definition;
  W::completion on_complete{};

  const Types::workflow_def& def() const { return definition->def; }
  // The text, sharing the definition's ownership, for the writes that store it.
  std::shared_ptr<const run_definition> text() const {
    return std::shared_ptr<const run_definition>(definition, &definition->text);
  }
};

// A run taken up whose definition text could not be read yet: the text's
// digest, the run's workflow id, when it was taken up (its deadline counts
// from then) and the step it waits at. The timer reads the text again.
struct awaited_text {
  std::string digest;
  std::string workflow_id;
  double taken_up_at = 0;
  W::step_path step;
};

// A run this runtime holds as suspended: the suspension a claim of it names,
// and the definition it resumes into. That is the one it runs (`definition`),
// or the text its row names while it has not been read (`awaiting`), or the
// failure of a run whose text is missing or does not read (`lost`); with
// none of these, the row was stored before runs named their definition, and
// the run resumes into its id's registered one.
struct held_run {
  std::int64_t suspension = 0;
  run_workflow definition{};
  std::optional<awaited_text> awaiting{};
  std::optional<error_category> lost{};
};

// The definitions a runtime holds, one per digest: an entry lives while a
// registration, a run or a write kept to try again holds it, and leaves the
// table when the last of them lets it go. `m` is taken last, with no other
// lock after it, and no entry is let go while it is held.
struct definition_table {
  std::mutex m;
  std::map<std::string, std::weak_ptr<const held_definition>> by_digest;  // guarded by m
};

// The runtime's approval deadlines and background runs. One timer thread,
// started with the first deadline, serves every deadline of the runtime in
// the order of their (wall-clock) deadlines, each once its time on the
// steady clock has come; it waits on `cv` for the earliest one, a new
// earlier one, or close.
struct workflow_background {
  using clock = std::chrono::steady_clock;
  struct armed_deadline {
    double deadline;  // wall-clock seconds
    std::uint64_t generation;
    std::int64_t suspension;  // the suspension the deadline was armed for
  };
  // A deadline's time on the steady clock, read when it was armed: the two
  // clocks are read one after the other, so two close deadlines may map out
  // of order; the queue keeps their order and a later one waits for the
  // earlier.
  struct queued {
    clock::time_point at;
    std::string run_id;
  };
  std::mutex m;
  std::condition_variable_any cv;
  bool closing = false;          // guarded by m
  int active = 0;                // guarded by m: the timer thread and background runs alive
  bool timer_started = false;    // guarded by m
  std::uint64_t generation = 0;  // guarded by m
  // Guarded by m: the deadline armed for each suspended run, and the same
  // deadlines in deadline order (generations break ties and tell a run's
  // current deadline from one taken off the queue before it was re-armed).
  std::map<std::string, armed_deadline> armed;
  std::map<std::pair<double, std::uint64_t>, queued> queue;
  std::map<std::string, Cancellation::token> running;  // guarded by m: runs executing now
  std::set<std::string> cancelled;                     // guarded by m: runs cancelled by cancel_workflow
  // Guarded by m: each run this runtime holds as suspended.
  std::map<std::string, held_run> suspensions;
  // Guarded by m: when the timer next tries the pending writes again.
  std::optional<clock::time_point> retry_at;
  // Held while a run's status moves (its end, its claim for a resume, its
  // timeout, its cancellation), so that these never interleave. Taken before
  // a run's `order` and saving_m.
  std::mutex finish_m;
  // A run's write kept to try again.
  struct kept_write {
    state_write write;
  };
  // A definition not stored yet; `version` tells a newer registration of the
  // same id from it. `refused`: a try of it has failed (it is not merely
  // being written for the first time).
  struct kept_definition {
    std::shared_ptr<const definition_write> write;
    std::uint64_t version = 0;
    bool refused = false;
  };
  // The writes of one run's state (Kept: kept_write) or of one workflow's
  // definition (kept_definition).
  template <class Kept>
  struct ordered_writes {
    // Held while a write is tried, so that the writes land in the order they
    // were made: by a write made for its caller for as long as its own wait
    // lasts; by a retry only when it is free, for its brief wait. Taken
    // before saving_m, never with another entry's.
    std::mutex order;
    int users = 0;  // guarded by saving_m: threads holding or about to take `order`
    // Guarded by saving_m: the latest write that has not landed, refused by
    // the file in a way a later try may change (a definition: also one being
    // written now); tried again while the runtime lives.
    std::optional<Kept> pending;
  };
  // Held for a look at or a change of `writes` and `definitions`, never
  // during a write. Taken before m.
  std::mutex saving_m;
  std::map<std::string, ordered_writes<kept_write>> writes;  // guarded by saving_m, by run id
  // Guarded by saving_m, by workflow id: definitions registered here, by id.
  std::map<std::string, ordered_writes<kept_definition>> definitions;
  std::uint64_t definition_versions = 0;  // guarded by saving_m
  // Guarded by saving_m: the release of claims whose holder is gone, refused
  // at creation, is tried again while the runtime lives.
  bool release_pending = false;
  // A pending write as a pass of retries takes them in turn: the runs' (by
  // run id), then the definitions' (by workflow id).
  struct pending_write {
    bool definition = false;
    std::string id;
    auto operator<=>(const pending_write&) const = default;
  };
  // Guarded by saving_m: the write whose try met a refusal that every write
  // meets (write_failure::refuses_every_write) and so ended the writes of
  // the last pass; the next pass starts after it.
  std::optional<pending_write> refused_at;
  // Guarded by saving_m: the writes of runs' states and of definitions that
  // were dropped, failing in a way no later try changes, and that no later
  // write of the same run or definition has replaced by landing since.
  std::set<pending_write> dropped;
  // The definitions the runtime holds (shared with their entries' owners,
  // which may outlive the runtime).
  std::shared_ptr<definition_table> held = std::make_shared<definition_table>();
};

namespace drivers {

inline workflow_background& bg(t& rt) { return *rt.workflows; }

// Seconds between attempts at a deadline whose claim failed, and at the
// writes of runs' states that failed.
constexpr double kDeadlineRetry = 1.0;
constexpr double kSaveRetry = 1.0;

// ---------------------------------------------------------------------------
// Runs (workflow_drivers.cpp)

// Runs f on a thread of the runtime's scope (a daemon, or one the scope waits
// for), counted as active so that close waits for it. The thread holds no
// reference to the runtime: close outlasts it, and the runtime is never
// destroyed on it.
void fork_counted(t& rt, bool daemon, std::move_only_function<void(t&)> f);

// Moves the run's stored row from "suspended" under `suspension` to
// `status`, recording this runtime as the holder of a claim to run it: false
// when another runtime on the database took that suspension first, or the
// run has moved on from it. A failed claim is logged and answered as the
// error; it takes nothing.
Result<bool> claim_stored(t& rt, const std::string& run_id, std::int64_t suspension, const workflow_status& status);

// Marks the run failed with `error` in the run table, writes it so, and
// publishes Workflow_failed.
void fail_run(t& rt, const std::string& run_id, const std::string& workflow_id, const error_category& error);

// Runs claimed for a resume by a runtime that is gone (it closed, or its
// process ended) wait again at the suspension they were claimed at; with
// `take_up_released` (a step of the timer's pass), this runtime takes them up
// too, each read of their texts a step of the pass (between_steps before
// it). A failure carries its code.
Write_result<void> release_abandoned_claims(t& rt, bool take_up_released, lock_wait wait);

// ---------------------------------------------------------------------------
// Definitions held and the texts runs wait for (workflow_held_definitions.cpp)

// The definition the runtime holds under `digest`, if any.
std::shared_ptr<const held_definition> find_held(workflow_background& b, const std::string& digest);

// The definition the runtime holds for `text`'s digest: the one it holds
// already, else `def` with `text`, held from now on.
std::shared_ptr<const held_definition> hold(workflow_background& b, run_definition text, Types::workflow_def def);

// The definition's text as stored with runs (its compact JSON).
run_definition text_of(const Types::workflow_def& def);

// A registration of `workflow`, whose compact JSON is `json`.
std::shared_ptr<const workflow_registration> registration_of(workflow_background& b, W::registered_workflow workflow,
                                                             const Json& json);

// Decodes a stored definition text (the stored form wraps values in up to
// three levels of its own).
std::expected<Types::workflow_def, std::string> definition_of_text(std::string_view text);

// What the runtime has of the text stored under a digest: the definition,
// held; or, when the text is missing or does not read, why (the end of the
// failure text of the runs naming it).
struct text_found {
  std::shared_ptr<const held_definition> held;
  std::string why;
};

// The definition stored under `digest`: the one this runtime holds, else
// read (waiting for the file as `wait` says) and decoded, and held from
// then on; or why it cannot be had, or the read's failure.
Write_result<text_found> held_or_stored(t& rt, const std::string& digest, lock_wait wait);

// The failure of run `run_id` of `workflow_id`, whose definition text
// (`digest`) cannot be had for the reason `why`.
error_category lost_definition(const std::string& run_id, const std::string& workflow_id, const std::string& digest,
                               const std::string& why);

// Logs that the runs taken up that run the text `digest` wait for it, its
// read having failed so.
void log_unread_text(const std::string& digest, const write_failure& failure);

// On the timer's thread: reads again, briefly, each text that runs taken up
// wait for, one after another, and gives its runs what its read found as
// soon as it is made. Before each read it serves the deadlines come due and
// stops when the runtime closes (between_steps); a read that meets another
// connection's lock ends the reads. Whether the pass ends here (a lock, or
// close).
bool read_awaited_texts(t& rt);

// Whether a run held here waits for its text.
bool awaits_a_text(workflow_background& b);

// The definition the run held here as suspended resumes into, or its
// failure when its text is missing or does not read (`lost`).
struct resume_definition {
  run_workflow definition;
  std::optional<error_category> lost;
};

// The definition the run held here as suspended resumes into: the one it
// runs, or the text its row names, read now when it could not be before (a
// read that fails is the error, and the run keeps waiting for it). A run
// whose row names no text resumes into its id's registered definition:
// "Workflow definition '%s' not found (needed for resume)" without one.
Result<resume_definition> definition_for_resume(t& rt, const std::string& run_id,
                                                const Types::workflow_checkpoint& checkpoint);

// ---------------------------------------------------------------------------
// Writes of runs' states and their retries (workflow_state_writes.cpp)

// The timer tries the pending writes again kSaveRetry from now.
void retry_writes_later(t& rt);

// Writes the workflow's pending definition, if any, waiting for the file as
// `wait` says, its turn taken as `wait_turn` says (not free: nothing is
// tried). The failure, if any: one no later try changes (logged here, with
// the workflow's id, and counted in writes_dropped until a later write of
// the id lands), and any at close (`last`), ends the pending write; another
// keeps it.
std::optional<write_failure> land_definition(t& rt, const std::string& workflow_id, lock_wait wait, bool wait_turn,
                                             bool last);

// Logs "save_workflow_def failed for %s: %s".
void log_failed_definition(const std::string& workflow_id, const write_failure& failure);

// Writes the run's state now, waiting for the file's lock up to the busy
// timeout. A failure that a later try may change (write_failure::
// may_land_later: the file locked, full, an I/O error, a journal that cannot
// be opened, a file moved or read-only, ...) is logged ("save_workflow_state
// failed: ...") and kept to try again every kSaveRetry while the runtime
// lives (a run has one pending write, its latest); any other is dropped,
// logged with the run's id ("workflow run <id>: a write of it was dropped,
// ..."), and counted in writes_dropped until a later write of the run lands. The run goes on as if it had been stored. `keep`
// gives the write to keep when `write` borrows what it writes.
void write_state(t& rt, const std::string& run_id, const state_write& write,
                 const std::function<state_write()>& keep = {});

// Tries the run's pending write, if any, before anything else acts on the
// run, waiting for the file as `wait` says: the write's error when it fails
// (a failure no retry changes drops it).
Result<void> land_pending_write(t& rt, const std::string& run_id, lock_wait wait);

// Tries every pending write once, each on its own: the runs', then the
// definitions still pending. On the timer's thread (a pass) with a brief
// wait, skipping one being written meanwhile (which replaces or keeps it),
// then reads the texts that runs taken up wait for and tries a release of
// claims still pending (which reads the texts of the runs it takes up, so
// that no text is read twice in a pass); between any two of these steps it
// serves the deadlines come due and stops when the runtime closes
// (between_steps), and one that meets another connection's lock ends the
// pass, the rest waiting for the next, kSaveRetry later; a write that meets
// a refusal every write meets (a damaged page, a journal that cannot be
// opened, a file that may not be written) ends the writes of the pass, the
// next pass's starting with the write after it. Once more at close (`last`), each write waiting for
// the file until close's shared deadline, after which the writes left are
// dropped. A write that fails in a way no retry changes is logged and
// dropped.
void retry_writes(t& rt, bool last);

// Writes the run's state; given the run's definition, the row names it (its
// text stored with the row unless stored already).
void save_state(t& rt, const std::string& run_id, const workflow_status& status,
                const std::optional<Types::workflow_checkpoint>& checkpoint,
                std::shared_ptr<const run_definition> definition = nullptr);

// Writes the run as suspended under `suspension` at `checkpoint`, its row
// naming `definition` (stored with it unless stored already).
void save_suspended(t& rt, const std::string& run_id, std::int64_t suspension,
                    const Types::workflow_checkpoint& checkpoint, std::shared_ptr<const run_definition> definition);

// ---------------------------------------------------------------------------
// Approval deadlines and the timer (workflow_deadlines.cpp)

// Takes the run's deadline off the timer (with m held).
void disarm_locked(workflow_background& b, const std::string& run_id);

// Fails the run suspended under `suspension` at `deadline` (wall clock)
// unless it is approved, resumed or cancelled first; replaces the run's
// earlier deadline. A deadline already past fires at once; a run without a
// deadline gets no timer. The deadline's generation, when armed.
std::optional<std::uint64_t> arm_deadline(t& rt, const std::string& run_id, double deadline,
                                          std::int64_t suspension);

// Fails the run with Timeout when it is still suspended under the deadline
// of `generation` here and still suspended at the deadline's suspension in
// the database (where another runtime may have taken it, or resumed it and
// seen it suspend again); a run held with its definition lost fails with
// that instead (no Approval_timeout). A claim that fails, or a write of the
// run's suspension still pending, is tried again later.
void expire(t& rt, const std::string& run_id, std::uint64_t generation);

// Starts the timer thread unless it runs (or the runtime closes).
void start_timer(t& rt);

// On the timer's thread, between two steps of a pass of retry_writes: false
// when the runtime closes (the pass ends); else the deadlines due by now are
// served first.
bool between_steps(t& rt);

}  // namespace drivers

}  // namespace vey::Runtime
