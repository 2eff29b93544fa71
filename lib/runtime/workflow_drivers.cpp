// The runtime's workflow drivers: start, finish, suspend, time out, cancel and
// resume workflow runs, and reload them at creation.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/text.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/runtime_seams.hpp"
#include "runtime/runtime_workflows.hpp"
#include "storage/checkpoint_text.hpp"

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
// from then) and the step it waits at. `retry`: a later read may succeed,
// and the timer tries one.
struct awaited_text {
  std::string digest;
  std::string workflow_id;
  double taken_up_at = 0;
  W::step_path step;
  bool retry = true;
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
  // same id from it.
  struct kept_definition {
    std::shared_ptr<const definition_write> write;
    std::uint64_t version = 0;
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
  // The definitions the runtime holds (shared with their entries' owners,
  // which may outlive the runtime).
  std::shared_ptr<definition_table> held = std::make_shared<definition_table>();
};

namespace {

workflow_background& bg(t& rt) { return *rt.workflows; }

// Seconds between attempts at a deadline whose claim failed, and at the
// writes of runs' states that failed.
constexpr double kDeadlineRetry = 1.0;
constexpr double kSaveRetry = 1.0;

// The suspension number the runtime holds for the run (0 when none).
std::int64_t held_suspension(workflow_background& b, const std::string& run_id) {
  std::lock_guard lock(b.m);
  auto it = b.suspensions.find(run_id);
  return it == b.suspensions.end() ? 0 : it->second.suspension;
}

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
// Definitions held

// The definition the runtime holds under `digest`, if any.
std::shared_ptr<const held_definition> find_held(workflow_background& b, const std::string& digest) {
  std::shared_ptr<const held_definition> found;
  {
    std::lock_guard lock(b.held->m);
    if (auto it = b.held->by_digest.find(digest); it != b.held->by_digest.end()) found = it->second.lock();
  }
  return found;
}

// The definition the runtime holds for `text`'s digest: the one it holds
// already, else `def` with `text`, held from now on.
std::shared_ptr<const held_definition> hold(workflow_background& b, run_definition text, Types::workflow_def def) {
  std::shared_ptr<const held_definition> made(
      new held_definition{std::move(text), std::move(def)},
      [table = std::weak_ptr<definition_table>(b.held)](const held_definition* gone) {
        if (auto held = table.lock()) {
          std::lock_guard lock(held->m);
          // A newer entry of the digest may have taken the slot since.
          auto it = held->by_digest.find(gone->text.digest);
          if (it != held->by_digest.end() && it->second.expired()) held->by_digest.erase(it);
        }
        delete gone;
      });
  std::shared_ptr<const held_definition> existing;
  {
    std::lock_guard lock(b.held->m);
    auto& slot = b.held->by_digest[made->text.digest];
    existing = slot.lock();
    if (!existing) slot = made;
  }
  return existing ? existing : made;
}

// The definition's text as stored with runs (its compact JSON).
run_definition text_of(const Types::workflow_def& def) {
  return run_definition::of_text(Types::workflow_def_to_json(def).dump());
}

// A registration of `workflow`, whose compact JSON is `json`.
std::shared_ptr<const workflow_registration> registration_of(workflow_background& b, W::registered_workflow workflow,
                                                             const Json& json) {
  return std::make_shared<const workflow_registration>(workflow_registration{
      hold(b, run_definition::of_text(json.dump()), std::move(workflow.def)), std::move(workflow.on_complete)});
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

// Moves the run's stored row from "suspended" under `suspension` to
// `status`, recording this runtime as the holder of a claim to run it: false
// when another runtime on the database took that suspension first, or the
// run has moved on from it. A failed claim is logged and answered as the
// error; it takes nothing.
Result<bool> claim_stored(t& rt, const std::string& run_id, std::int64_t suspension, const workflow_status& status) {
  auto claimed =
      rt.services.persistence.claim_suspended_workflow(Types::Workflow_run_id::of_string(run_id), suspension, status);
  if (!claimed) Log::error("claim_suspended_workflow failed: " + string_of_error_category(claimed.error()));
  return claimed;
}

// ---------------------------------------------------------------------------
// Writes of runs' states

void start_timer(t& rt);

void log_lost_write(const std::string& run_id) {
  Log::error(fmt::format("save_workflow_state: run {} is held by another runtime's claim; nothing was written", run_id));
}

void log_failed_write(const write_failure& failure) {
  Log::error("save_workflow_state failed: " + string_of_error_category(failure.error));
}

// The timer tries the pending writes again kSaveRetry from now.
void retry_writes_later(t& rt) {
  auto& b = bg(rt);
  {
    std::lock_guard lock(b.m);
    if (b.closing || b.retry_at) return;
    b.retry_at = workflow_background::clock::now() + duration_from_seconds(kSaveRetry);
    b.cv.notify_all();
  }
  start_timer(rt);
}

// A turn to write a run's state or a workflow's definition: the `order` of
// its entry in `all` taken (at once when `wait`, else only when free) for the
// life of the turn.
template <class Kept>
class write_turn {
 public:
  using entries = std::map<std::string, workflow_background::ordered_writes<Kept>>;
  write_turn(workflow_background& b, entries& all, const std::string& key, bool wait) : b_(b), all_(all), key_(key) {
    {
      std::lock_guard saving(b_.saving_m);
      writes_ = &all_[key_];
      ++writes_->users;
    }
    held_ = wait ? (writes_->order.lock(), true) : writes_->order.try_lock();
  }
  ~write_turn() {
    if (held_) writes_->order.unlock();
    std::lock_guard saving(b_.saving_m);
    if (--writes_->users == 0 && !writes_->pending) all_.erase(key_);
  }
  write_turn(const write_turn&) = delete;
  write_turn& operator=(const write_turn&) = delete;

  bool held() const { return held_; }
  // The pending write, if any (a copy: it is tried without saving_m).
  std::optional<Kept> pending() const {
    std::lock_guard saving(b_.saving_m);
    return writes_->pending;
  }
  void set_pending(std::optional<Kept> write) {
    std::lock_guard saving(b_.saving_m);
    writes_->pending = std::move(write);
  }

 private:
  workflow_background& b_;
  entries& all_;
  std::string key_;
  workflow_background::ordered_writes<Kept>* writes_ = nullptr;
  bool held_ = false;
};

using run_turn = write_turn<workflow_background::kept_write>;
using definition_turn = write_turn<workflow_background::kept_definition>;

// Ends the workflow's pending definition of `version`, not a newer one
// registered since (with the definition's turn held).
void drop_definition(workflow_background& b, const std::string& workflow_id, std::uint64_t version) {
  std::lock_guard saving(b.saving_m);
  auto& pending = b.definitions[workflow_id].pending;
  if (pending && pending->version == version) pending.reset();
}

// Writes the workflow's pending definition, if any, waiting for the file as
// `wait` says, its turn taken as `wait_turn` says (not free: nothing is
// tried). The failure, if any: one no later try changes, and any at close
// (`last`), ends the pending write; another keeps it.
std::optional<write_failure> land_definition(t& rt, const std::string& workflow_id, lock_wait wait, bool wait_turn,
                                             bool last) {
  auto& b = bg(rt);
  definition_turn turn(b, b.definitions, workflow_id, wait_turn);
  const auto kept = turn.held() ? turn.pending() : std::nullopt;
  if (!kept) return std::nullopt;
  auto saved = rt.services.persistence.save_workflow_def(*kept->write, wait);
  if (!saved && saved.error().definition_replaced) {
    // Runs of the id resume into their own definitions: only the
    // registration is given up.
    drop_definition(b, workflow_id, kept->version);
    Log::error(fmt::format("save_workflow_def: another runtime stored a different definition of {} since it was "
                           "submitted here; it was not stored",
                           workflow_id));
    return std::nullopt;
  }
  if (saved || last || !saved.error().may_land_later()) drop_definition(b, workflow_id, kept->version);
  if (saved) return std::nullopt;
  return std::move(saved.error());
}

void log_failed_definition(const std::string& workflow_id, const write_failure& failure) {
  Log::error(fmt::format("save_workflow_def failed for {}: {}", workflow_id, string_of_error_category(failure.error)));
}

// Writes the run's state now, waiting for the file's lock up to the busy
// timeout. A failure is logged ("save_workflow_state failed: ..."); one that
// a later try may change (the file locked, full, an I/O error) is kept to try
// again every kSaveRetry while the runtime lives (a run has one pending
// write, its latest), any other is dropped. The run goes on as if it had been
// stored. `keep` gives the write to keep when `write` borrows what it writes.
void write_state(t& rt, const std::string& run_id, const state_write& write,
                 const std::function<state_write()>& keep = {}) {
  auto& b = bg(rt);
  {
    run_turn turn(b, b.writes, run_id, true);
    turn.set_pending(std::nullopt);  // this write replaces it
    auto written = write(rt.services.persistence, lock_wait::Busy_timeout);
    if (written) {
      if (!*written) log_lost_write(run_id);
      return;
    }
    log_failed_write(written.error());
    if (!written.error().may_land_later()) return;
    turn.set_pending(workflow_background::kept_write{keep ? keep() : write});
  }
  retry_writes_later(rt);
}

// Tries the run's pending write, if any, before anything else acts on the
// run, waiting for the file as `wait` says: the write's error when it fails
// (a failure no retry changes drops it).
Result<void> land_pending_write(t& rt, const std::string& run_id, lock_wait wait) {
  run_turn turn(bg(rt), bg(rt).writes, run_id, true);
  auto pending = turn.pending();
  if (!pending) return {};
  auto written = pending->write(rt.services.persistence, wait);
  if (!written) {
    log_failed_write(written.error());
    if (!written.error().may_land_later()) turn.set_pending(std::nullopt);
    return std::unexpected(std::move(written.error().error));
  }
  if (!*written) log_lost_write(run_id);
  turn.set_pending(std::nullopt);
  return {};
}

Result<void> release_abandoned_claims(t& rt, bool take_up, lock_wait wait, bool& may_land_later);
bool read_awaited_texts(t& rt);

// Tries every pending write once, each on its own: the runs', then the
// definitions still pending. On the
// timer's thread with a brief wait, skipping one being written meanwhile
// (which replaces or keeps it), and tries a release of claims still pending
// and the reads of texts that runs taken up wait for;
// once more at close (`last`), each write waiting for the file until close's
// shared deadline, after which the writes left are dropped. A write that
// fails in a way no retry changes is logged and dropped.
void retry_writes(t& rt, bool last) {
  auto& b = bg(rt);
  std::vector<std::string> runs, definitions;
  bool release = false;
  {
    std::lock_guard saving(b.saving_m);
    for (const auto& [run_id, writes] : b.writes)
      if (writes.pending) runs.push_back(run_id);
    for (const auto& [workflow_id, writes] : b.definitions)
      if (writes.pending) definitions.push_back(workflow_id);
    release = b.release_pending && !last;
  }
  const lock_wait wait = last ? lock_wait::Busy_timeout : lock_wait::Brief;
  for (const auto& run_id : runs) {
    run_turn turn(b, b.writes, run_id, last);
    if (!turn.held()) continue;
    auto pending = turn.pending();
    if (!pending) continue;
    auto written = pending->write(rt.services.persistence, wait);
    if (written) {
      if (!*written) log_lost_write(run_id);
    } else if (!written.error().may_land_later()) {
      log_failed_write(written.error());
    } else if (last) {
      Log::error(fmt::format("workflow run {}: its state was not saved before close: {}", run_id,
                             string_of_error_category(written.error().error)));
    } else {
      continue;  // stays pending
    }
    turn.set_pending(std::nullopt);
  }
  for (const auto& workflow_id : definitions) {
    auto failed = land_definition(rt, workflow_id, wait, last, last);
    if (!failed) continue;
    if (!failed->may_land_later()) {
      log_failed_definition(workflow_id, *failed);
    } else if (last) {
      Log::error(fmt::format("workflow definition {}: it was not saved before close: {}", workflow_id,
                             string_of_error_category(failed->error)));
    }
  }
  if (release) {
    bool again = false;
    auto released = release_abandoned_claims(rt, true, wait, again);
    if (released || !again) {
      if (!released) Log::error("release_abandoned_claims failed: " + string_of_error_category(released.error()));
      std::lock_guard saving(b.saving_m);
      b.release_pending = false;
    }
  }
  if (last) return;
  bool left = read_awaited_texts(rt);
  {
    std::lock_guard saving(b.saving_m);
    auto pending = [](const auto& w) { return w.second.pending.has_value(); };
    left = left || b.release_pending || std::any_of(b.writes.begin(), b.writes.end(), pending) ||
           std::any_of(b.definitions.begin(), b.definitions.end(), pending);
  }
  if (left) retry_writes_later(rt);
}

// Writes the run's state; given the run's definition, the row names it (its
// text stored with the row unless stored already).
void save_state(t& rt, const std::string& run_id, const workflow_status& status,
                const std::optional<Types::workflow_checkpoint>& checkpoint,
                std::shared_ptr<const run_definition> definition = nullptr) {
  write_state(rt, run_id,
              [id = Types::Workflow_run_id::of_string(run_id), status, checkpoint, definition = std::move(definition)](
                  const persistence_service& p, lock_wait wait) {
                return p.save_workflow_state(id, status, checkpoint, wait, definition.get());
              });
}

void save_suspended(t& rt, const std::string& run_id, std::int64_t suspension,
                    const Types::workflow_checkpoint& checkpoint, std::shared_ptr<const run_definition> definition) {
  write_state(rt, run_id,
              [id = Types::Workflow_run_id::of_string(run_id), suspension, checkpoint,
               definition = std::move(definition)](const persistence_service& p, lock_wait wait) {
                return p.save_suspended_workflow(id, suspension, checkpoint, wait, definition.get());
              });
}

bool was_cancelled(t& rt, const std::string& run_id) {
  std::lock_guard lock(bg(rt).m);
  return bg(rt).cancelled.contains(run_id);
}

void fail_run(t& rt, const std::string& run_id, const std::string& workflow_id, const error_category& error) {
  set_status(rt, run_id, workflow_id, workflow_status::Wf_failed{error});
  save_state(rt, run_id, workflow_status::Wf_failed{error}, std::nullopt);
  rt.publish(Types::event::Workflow_failed{Types::Workflow_run_id::of_string(run_id), error});
}

// ---------------------------------------------------------------------------
// Approval deadlines

// Takes the run's deadline off the timer (with m held).
void disarm_locked(workflow_background& b, const std::string& run_id) {
  auto it = b.armed.find(run_id);
  if (it == b.armed.end()) return;
  b.queue.erase({it->second.deadline, it->second.generation});
  b.armed.erase(it);
}

std::optional<std::uint64_t> arm_deadline(t& rt, const std::string& run_id, double deadline,
                                          std::int64_t suspension);

// Fails the run with Timeout when it is still suspended under the deadline
// of `generation` here and still suspended at the deadline's suspension in
// the database (where another runtime may have taken it, or resumed it and
// seen it suspend again); a run held with its definition lost fails with
// that instead (no Approval_timeout). A claim that fails, or a write of the
// run's suspension still pending, is tried again later.
void expire(t& rt, const std::string& run_id, std::uint64_t generation) {
  auto& b = bg(rt);
  std::lock_guard finishing(b.finish_m);
  std::int64_t suspension = 0;
  std::optional<error_category> lost;
  {
    std::lock_guard lock(b.m);
    auto it = b.armed.find(run_id);
    if (b.closing || it == b.armed.end() || it->second.generation != generation) return;
    suspension = it->second.suspension;
    b.armed.erase(it);
    if (auto held = b.suspensions.find(run_id); held != b.suspensions.end() && held->second.suspension == suspension)
      lost = held->second.lost;
  }
  auto run = Types::htbl_get(rt.workflow_runs, run_id);
  if (run && std::holds_alternative<workflow_status::Wf_suspended>(run->status)) {
    const error_category failure = lost ? *lost : error_category::Timeout{};
    auto landed = land_pending_write(rt, run_id, lock_wait::Brief);
    auto claimed = landed ? claim_stored(rt, run_id, suspension, workflow_status::Wf_failed{failure})
                          : Result<bool>(std::unexpected(landed.error()));
    if (!claimed) {
      arm_deadline(rt, run_id, Clock::now() + kDeadlineRetry, suspension);
      return;
    }
    if (*claimed) {
      W::remove(run_id);
      {
        std::lock_guard lock(b.m);
        b.suspensions.erase(run_id);
      }
      if (!lost) rt.publish(Types::event::Approval_timeout{});
      fail_run(rt, run_id, run->workflow_id, failure);
      return;
    }
  }
  W::remove(run_id);
}

// When the timer has work next: the earliest deadline or the next round of
// pending writes (with m held).
std::optional<workflow_background::clock::time_point> next_work_locked(const workflow_background& b) {
  std::optional<workflow_background::clock::time_point> next = b.retry_at;
  if (!b.queue.empty() && (!next || b.queue.begin()->second.at < *next)) next = b.queue.begin()->second.at;
  return next;
}

// The timer thread: expires every deadline as it comes due, and tries the
// pending writes of runs' states again, until close.
void serve_deadlines(t& rt) {
  auto& b = bg(rt);
  const auto stop = current_stop_token();
  for (;;) {
    std::vector<std::pair<std::string, std::uint64_t>> due;
    bool retry = false;
    {
      std::unique_lock lock(b.m);
      for (;;) {
        if (b.closing || stop.stop_requested()) return;
        const auto next = next_work_locked(b);
        if (next && *next <= workflow_background::clock::now()) break;
        // Until then, or until something comes before it.
        auto changed = [&] { return b.closing || next_work_locked(b) != next; };
        if (next)
          b.cv.wait_until(lock, stop, *next, changed);
        else
          b.cv.wait(lock, stop, changed);
      }
      const auto now = workflow_background::clock::now();
      while (!b.queue.empty() && b.queue.begin()->second.at <= now) {
        due.emplace_back(b.queue.begin()->second.run_id, b.queue.begin()->first.second);
        b.queue.erase(b.queue.begin());
      }
      if (b.retry_at && *b.retry_at <= now) {
        b.retry_at.reset();
        retry = true;
      }
    }
    for (const auto& [run_id, generation] : due) expire(rt, run_id, generation);
    if (retry) retry_writes(rt, false);
  }
}

// Starts the timer thread unless it runs (or the runtime closes).
void start_timer(t& rt) {
  auto& b = bg(rt);
  {
    std::lock_guard lock(b.m);
    if (b.closing || std::exchange(b.timer_started, true)) return;
  }
  try {
    fork_counted(rt, true, serve_deadlines);
  } catch (const std::exception& e) {
    // Without a thread nothing fires; the next deadline or write tries again.
    Log::error(fmt::format("approval timer could not start: {}", e.what()));
    std::lock_guard lock(b.m);
    b.timer_started = false;
  }
}

// Fails the run suspended under `suspension` at `deadline` (wall clock)
// unless it is approved, resumed or cancelled first; replaces the run's
// earlier deadline. A deadline already past fires at once; a run without a
// deadline gets no timer. The deadline's generation, when armed.
std::optional<std::uint64_t> arm_deadline(t& rt, const std::string& run_id, double deadline,
                                          std::int64_t suspension) {
  auto& b = bg(rt);
  const auto remaining = W::time_left(deadline, Clock::now());
  const auto at = workflow_background::clock::now() + duration_from_seconds(remaining.value_or(0));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(b.m);
    disarm_locked(b, run_id);
    if (b.closing || !remaining) return std::nullopt;
    generation = ++b.generation;
    b.armed[run_id] = {deadline, generation, suspension};
    auto placed = b.queue.emplace(std::pair{deadline, generation}, workflow_background::queued{at, run_id}).first;
    if (placed == b.queue.begin()) b.cv.notify_all();
  }
  start_timer(rt);
  return generation;
}

// ---------------------------------------------------------------------------
// Running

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

// The definition the run held here as suspended resumes into, or its
// failure when its text is missing or does not read (`lost`).
struct resume_definition {
  run_workflow definition;
  std::optional<error_category> lost;
};

// Decodes a stored definition text (the stored form wraps values in up to
// three levels of its own).
std::expected<Types::workflow_def, std::string> definition_of_text(std::string_view text) {
  auto json = Json::parse(text, Json::kMaxDepth + 3);
  if (!json) return std::unexpected(json.error());
  return Types::workflow_def_of_json(*json);
}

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
Write_result<text_found> held_or_stored(t& rt, const std::string& digest, lock_wait wait) {
  if (auto held = find_held(bg(rt), digest)) return text_found{std::move(held), {}};
  auto text = rt.services.persistence.load_definition_text(digest, wait);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return text_found{nullptr, "is missing from the state database"};
  auto def = definition_of_text(**text);
  if (!def) return text_found{nullptr, "does not read: " + def.error()};
  return text_found{hold(bg(rt), run_definition{digest, std::move(**text)}, std::move(*def)), {}};
}

// The failure of run `run_id` of `workflow_id`, whose definition text
// (`digest`) cannot be had for the reason `why`.
error_category lost_definition(const std::string& run_id, const std::string& workflow_id, const std::string& digest,
                               const std::string& why) {
  return error_category::Internal{fmt::format(
      "Workflow run {} of '{}': the definition it was submitted with (text {}) {}", run_id, workflow_id, digest, why)};
}

void log_unread_text(const std::string& run_id, const std::string& digest, const write_failure& failure) {
  Log::error(fmt::format("workflow run {} waits for the definition text {}, which cannot be read: {}", run_id, digest,
                         string_of_error_category(failure.error)));
}

// Gives the runs held as waiting for a definition text what the reads of
// `found` (by digest) found: the definition, each run's deadline armed from
// when it was taken up (firing at once when that has passed); its failure,
// for a text missing or not reading, which the run's deadline, due at once,
// fails it with (but for `acting`, whose approval or resume fails it); for a
// read that failed in a way no retry changes, no further retry.
void settle_awaited(t& rt, const std::map<std::string, Write_result<text_found>>& found,
                    const std::string& acting = {}) {
  auto& b = bg(rt);
  struct due {
    std::string run_id;
    double deadline;
    std::int64_t suspension;
    bool approval;  // a deadline of the run's approval step, not a failure due
  };
  std::vector<due> deadlines;
  std::lock_guard finishing(b.finish_m);
  {
    std::lock_guard lock(b.m);
    for (auto& [run_id, held] : b.suspensions) {
      if (!held.awaiting) continue;
      auto read = found.find(held.awaiting->digest);
      if (read == found.end()) continue;
      if (!read->second) {
        if (!read->second.error().may_land_later()) held.awaiting->retry = false;
        continue;
      }
      const awaited_text waiting = std::move(*held.awaiting);
      held.awaiting.reset();
      if (!read->second->held) {
        held.lost = lost_definition(run_id, waiting.workflow_id, waiting.digest, read->second->why);
        if (run_id != acting) deadlines.push_back({run_id, Clock::now(), held.suspension, false});
        continue;
      }
      held.definition = run_workflow{read->second->held};
      auto step = W::step_at(held.definition.def().steps, waiting.step);
      const auto* approval = step ? std::get_if<Types::workflow_step::Human_approval>(&*step) : nullptr;
      if (approval)
        deadlines.push_back(
            {run_id, W::deadline_after(waiting.taken_up_at, approval->timeout), held.suspension, true});
    }
  }
  for (const auto& d : deadlines) {
    if (d.approval) W::record(d.run_id, d.deadline, rt.cancellation_root.token());
    arm_deadline(rt, d.run_id, d.deadline, d.suspension);
  }
}

// Reads again, briefly, each text that runs taken up wait for and gives
// them what it found (settle_awaited); a text whose read no retry changes is
// only looked for among the definitions held. Whether reads are left to try
// later.
bool read_awaited_texts(t& rt) {
  auto& b = bg(rt);
  std::map<std::string, bool> digests;  // whether to read it
  {
    std::lock_guard lock(b.m);
    for (const auto& [run_id, held] : b.suspensions)
      if (held.awaiting) digests[held.awaiting->digest] |= held.awaiting->retry;
  }
  std::map<std::string, Write_result<text_found>> found;
  bool left = false;
  for (const auto& [digest, read_it] : digests) {
    if (!read_it) {
      if (auto held = find_held(b, digest)) found.emplace(digest, text_found{std::move(held), {}});
      continue;
    }
    auto read = held_or_stored(rt, digest, lock_wait::Brief);
    left = left || (!read && read.error().may_land_later());
    found.emplace(digest, std::move(read));
  }
  if (!found.empty()) settle_awaited(rt, found);
  return left;
}

// The definition the run held here as suspended resumes into: the one it
// runs, or the text its row names, read now when it could not be before (a
// read that fails is the error, and the run keeps waiting for it). A run
// whose row names no text resumes into its id's registered definition:
// "Workflow definition '%s' not found (needed for resume)" without one.
Result<resume_definition> definition_for_resume(t& rt, const std::string& run_id,
                                                const Types::workflow_checkpoint& checkpoint) {
  auto& b = bg(rt);
  held_run held;
  {
    std::lock_guard lock(b.m);
    if (auto it = b.suspensions.find(run_id); it != b.suspensions.end()) held = it->second;
  }
  if (held.lost) return resume_definition{{}, std::move(held.lost)};
  if (held.definition.definition) return resume_definition{std::move(held.definition), std::nullopt};
  if (held.awaiting) {
    const std::string& digest = held.awaiting->digest;
    auto read = held_or_stored(rt, digest, lock_wait::Busy_timeout);
    if (!read) {
      log_unread_text(run_id, digest, read.error());
      return std::unexpected(read.error().error);
    }
    text_found got = *read;
    settle_awaited(rt, {{digest, std::move(read)}}, run_id);
    if (!got.held) return resume_definition{{}, lost_definition(run_id, checkpoint.workflow_id, digest, got.why)};
    return resume_definition{run_workflow{std::move(got.held)}, std::nullopt};
  }
  auto registered = Types::htbl_get(rt.workflow_defs, checkpoint.workflow_id);
  if (!registered)
    return std::unexpected(error_category::Invalid_input{
        fmt::format("Workflow definition '{}' not found (needed for resume)", checkpoint.workflow_id)});
  return resume_definition{run_workflow{(*registered)->definition}, std::nullopt};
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
  if (failed) {
    log_failed_definition(id, *failed);
    if (failed->may_land_later()) retry_writes_later(rt);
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
// digest, so that each text this runtime does not hold is read once.
using taken_up_reads = std::map<std::string, Write_result<text_found>>;

// Puts a run stored as suspended into the run table with the definition it
// runs, its deadline armed by that definition's approval step from now. The
// text is read first; the run shows as suspended only once what an approval
// or its deadline needs is in place. A text that cannot be read now is read
// again every second (and by an approval or resume), the deadline armed from
// now once it is; a run whose text is missing or does not read fails now,
// claimed as its approval would claim it. A read waits for the file as
// `wait` says.
void take_up(t& rt, const suspended_run& run, taken_up_reads& reads, lock_wait wait) {
  const std::string run_id = Types::Workflow_run_id::to_string(run.run_id);
  const auto& checkpoint = run.checkpoint;
  const double now = Clock::now();
  held_run held{run.suspension};
  if (run.definition_digest) {
    const std::string& digest = *run.definition_digest;
    if (auto found = find_held(bg(rt), digest)) {
      held.definition = run_workflow{std::move(found)};
    } else {
      auto read = reads.find(digest);
      if (read == reads.end()) read = reads.emplace(digest, held_or_stored(rt, digest, wait)).first;
      if (!read->second) {
        held.awaiting =
            awaited_text{digest, checkpoint.workflow_id, now, checkpoint.step_path, read->second.error().may_land_later()};
        log_unread_text(run_id, digest, read->second.error());
      } else if (read->second->held) {
        held.definition = run_workflow{read->second->held};
      } else {
        held.lost = lost_definition(run_id, checkpoint.workflow_id, digest, read->second->why);
      }
    }
  } else if (auto registered = Types::htbl_get(rt.workflow_defs, checkpoint.workflow_id)) {
    held.definition = run_workflow{(*registered)->definition};
  } else {
    Log::error(fmt::format("reload: run {} waits for workflow definition '{}', which is not stored", run_id,
                           checkpoint.workflow_id));
  }
  const auto definition = held.definition.definition;
  const bool lost = held.lost.has_value();
  const bool read_later = held.awaiting && held.awaiting->retry;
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
  if (read_later) retry_writes_later(rt);
}

// Runs claimed for a resume by a runtime that is gone (it closed, or its
// process ended) wait again at the suspension they were claimed at; with
// `take_up`, this runtime takes them up too. On failure, `may_land_later`
// says whether a later try may succeed.
Result<void> release_abandoned_claims(t& rt, bool take_up_released, lock_wait wait, bool& may_land_later) {
  auto released = rt.services.persistence.release_abandoned_claims(wait);
  if (!released) {
    may_land_later = released.error().may_land_later();
    return std::unexpected(released.error().error);
  }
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
  for (const auto& run : *suspended)
    if (ids.contains(Types::Workflow_run_id::to_string(run.run_id))) take_up(rt, run, reads, wait);
  return {};
}

}  // namespace

void seams::reload_workflows(t& rt) {
  rt.workflows = std::make_shared<workflow_background>();
  auto& b = bg(rt);
  reload_definitions(rt);
  // Refused (the file locked past the busy timeout): tried again while the
  // runtime lives, so that runs under this runtime's own slot do not wait
  // for it to close.
  bool again = false;
  if (auto released = release_abandoned_claims(rt, false, lock_wait::Busy_timeout, again); !released) {
    Log::error("reload: release_abandoned_claims failed: " + string_of_error_category(released.error()));
    std::lock_guard saving(b.saving_m);
    b.release_pending = again;
  }
  auto suspended = rt.services.persistence.load_suspended_workflow_runs();
  if (!suspended) {
    Log::error("reload: load_suspended_workflow_runs failed: " + string_of_error_category(suspended.error()));
  } else {
    taken_up_reads reads;
    for (const auto& run : *suspended) take_up(rt, run, reads, lock_wait::Busy_timeout);
  }
  bool retry = false;
  {
    std::lock_guard saving(b.saving_m);
    retry = b.release_pending;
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
