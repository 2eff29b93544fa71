// The state database: one SQLite file holding the event log, task states,
// workflow runs and definitions, pending tool approvals and conversations.
//
// Thread safety: a handle may be shared by any number of threads. One
// Fiber_mutex serialises every operation on its connection: reads take it in
// read mode, changes in write mode (a failure raised inside write mode
// disables the handle for good, as the mutex does).
//
// Waiting for the file. An operation that finds the file locked by another
// connection (another handle or process) waits for it up to the busy timeout
// of five seconds (a write made with lock_wait::Brief, 100 ms) instead of
// failing at once, but holds the connection for at most kLockSliceMs of that
// at a time: when it has written nothing yet it lets go, leaving the
// connection to the other operations, and starts again, so that each waits
// for the file only as long as its own timeout, however many wait with it.
// Once it has written (it holds the file's write lock, as a commit waiting
// for readers does, or a statement of it changed a row) it keeps the
// connection until its own timeout and is never started again. begin_close
// ends every wait within one busy timeout.
//
// A file moved from its name. SQLite refuses every write of a file that no
// longer has the name it was opened by (READONLY); reads go on. Moved back,
// the file takes writes again. The handle's file is the one it opened:
// whatever takes the name meanwhile (a copy put in its place, a database
// made there anew) is never opened instead, and the writes stay refused
// until that same file has its name again. The first write refused so logs
// what stands at the name (another file, or nothing), once until the file is
// back.
//
// Errors: every operation answers Internal "<context>: <SQLite code name>"
// (for example "Event insert: BUSY"); statements run whole through the exec
// interface answer "SQLite error: <code name>". After `close` every operation
// answers its context with "MISUSE".
//
// Claims of workflow runs. A handle on a database file holds a slot of the
// file's claims lock file (the database file's path as SQLite resolved it,
// followed by kClaimsSuffix; see Slot_file) from `create` until `close`, and
// a claim of a run for a resume records the handle as its holder: {"slot":
// <its slot>, "token": <a token of the handle>}, or {"token": ...} alone when
// the handle holds no slot (the lock file could not be written). A holder is
// gone exactly when its slot's byte is not locked, or, for the handle that
// holds that slot now, when its token is another. A holder without a slot,
// in another form (the {"boot_id", "pid_namespace", "pid", "start_time",
// "runtime"} of earlier versions), or whose slot cannot be tested, counts as
// alive. The private databases ("" and ":memory:") have no lock file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/event.hpp"
#include "core/types/ids.hpp"
#include "core/types/report.hpp"
#include "core/types/task.hpp"
#include "core/types/workflow.hpp"
#include "platform/fiber.hpp"
#include "platform/json.hpp"
#include "platform/slot_file.hpp"
#include "storage/persistence_service.hpp"
#include "sqlite/sqlite.hpp"

namespace vey {

class Sqlite_persistence {
 public:
  static constexpr double kDefaultMaxEventAge = 604800.0;
  // Milliseconds an operation waits for another connection's lock.
  static constexpr int kBusyTimeoutMs = 5000;
  // The same for a write made with lock_wait::Brief.
  static constexpr int kBriefWaitMs = 100;
  // Milliseconds an operation waiting for the file holds the connection at
  // a time, before it lets other operations have it.
  static constexpr int kLockSliceMs = 50;
  // Added to the database file's path for its claims lock file; a name
  // SQLite gives none of its own files.
  static constexpr std::string_view kClaimsSuffix = "-claims";

  // Why `create` gave no handle.
  struct Create_error {
    // True when the start of the runtime fails: the file could not be opened
    // or created at all, SQLite finds it is not a database or is corrupt, or
    // another connection held it locked past the busy timeout (`locked`).
    // False when the file may only be read, or a schema or prune step failed
    // otherwise: the runtime goes on without persistence.
    bool open_failed = false;
    Types::error_category error;
    bool locked = false;
  };

  // Opens `path` (creating it owner-only when missing), brings the schema up
  // to date and commits it, so other connections to the file see it and are
  // not held up by it, and, when `max_event_age` > 0, deletes events older
  // than that many seconds. Both read first and take the file's write lock
  // only where a part of the schema is missing or an event is old enough to
  // go, so that a start beside other connections waits for no write lock it
  // does not need; a prune that meets another connection's lock past the busy
  // timeout is logged and skipped. A file the process may only read is
  // refused ("SQLite error: READONLY") even when it holds the whole schema.
  // On a schema or prune error the connection is closed. Takes a slot of the
  // claims lock file (made with the database file's permissions when
  // missing); a lock file that cannot be made or written is logged as a
  // warning and the handle holds no slot.
  static std::expected<std::shared_ptr<Sqlite_persistence>, Create_error> create(
      const std::string& path, double max_event_age = kDefaultMaxEventAge);

  // The persistence_service record whose operations pass their arguments to
  // this handle's operations of the same names (and keep it alive).
  static persistence_service service(std::shared_ptr<Sqlite_persistence> handle);

  Sqlite_persistence(Sqlite::Connection db, std::unique_ptr<Slot_file> slots = nullptr);
  Sqlite_persistence(const Sqlite_persistence&) = delete;
  Sqlite_persistence& operator=(const Sqlite_persistence&) = delete;

  // Closes the connection once all running operations are done, then the
  // claims lock file (the handle's slot is free from then on); later
  // operations fail with MISUSE. A refused close is logged, not reported.
  void close();

  // From now on every wait for another connection's lock, of operations
  // running now (on any thread) and of later ones, ends within one busy
  // timeout from now. Any thread may call it at any time.
  void begin_close();

  // What the handle's claims record as their holder.
  const std::string& claim_holder() const { return holder_; }

  // Schema steps, on a connection the caller owns.
  static Result<void> exec_sql(Sqlite::Connection& db, const char* sql);
  static bool column_exists(Sqlite::Connection& db, std::string_view table, std::string_view column);
  static void add_column_if_missing(Sqlite::Connection& db, std::string_view table, std::string_view column,
                                    std::string_view declaration);
  // The tables, the added columns and the indexes, where the file lacks one
  // of them (a file that holds them all is only read); an error of a CREATE
  // TABLE is returned, failing migrations and indexes are ignored, but for
  // one that met another connection's lock past the busy timeout ("SQLite
  // error: BUSY"). Runs in one transaction when it can.
  static Result<void> init_schema(Sqlite::Connection& db);
  // The statements of init_schema, each in the connection's current mode.
  static Result<void> create_schema(Sqlite::Connection& db);

  Result<void> prune_old_events(double max_age);

  // How long an operation waits for another connection's lock from now on.
  void set_busy_timeout_for_tests(int milliseconds);
  // Runs `statements` on the connection as a write operation runs (waiting
  // for the file, let go and started again as above); answers its result.
  Result<void> write_for_tests(const std::function<Result<void>(Sqlite::Connection&)>& statements);

  // --- Events and task states ---

  // Stores every envelope (a repeated id or idempotency key is ignored) in
  // one transaction; when the transaction is lost on the way, the batch is
  // stored row by row instead. Every envelope is attempted; the answer is the
  // first error ("Event insert: ..."). A file locked past the busy timeout
  // stores nothing ("Event insert: BUSY").
  Result<void> save_events(const std::optional<std::string>& scope, const std::vector<Types::event_envelope>& envelopes);
  // Events by task id (or run or step id), oldest first; rows that do not
  // decode are skipped.
  Result<std::vector<Types::event>> load_events(const Types::Task_id& task_id);
  Result<std::vector<Types::event>> load_events_by_session(const std::optional<std::string>& scope,
                                                           const std::string& session_id);
  // Sessions by their latest event, newest first; a negative limit means all.
  Result<std::vector<Types::session_summary>> load_sessions(const std::optional<std::string>& scope,
                                                            std::int64_t limit);
  // Newest first.
  Result<std::vector<Types::event>> load_recent_events(std::int64_t limit);
  Result<void> save_task_state(const Types::task_state& state);
  // Nothing when no row; a row that does not decode is an error.
  Result<std::optional<Types::task_state>> load_task_state(const Types::Task_id& task_id);

  // --- Workflow states and definitions ---

  // Every save of a run's state lands only on a row that no claim holds or
  // that this handle's own claim holds (or on no row: it is inserted), and
  // clears the claim holder; on a row held by another holder's claim it
  // writes nothing and answers false, so that a late save never overwrites a
  // claim taken since. Its failure carries the SQLite code of the step that
  // failed (0 for a checkpoint or definition that has no JSON text, "Workflow
  // state upsert: <the writer's message>"). Given a `definition`, the row
  // names its digest (definition_digest), and in the same transaction its
  // text is stored in workflow_definition_texts unless a text of that digest
  // is there already (then nothing of it is written); without one, the row
  // keeps the one it names.
  Write_result<bool> save_workflow_state(const Types::Workflow_run_id& run_id, const Types::workflow_status& status,
                                         const std::optional<Types::workflow_checkpoint>& checkpoint,
                                         lock_wait wait = lock_wait::Busy_timeout,
                                         const run_definition* definition = nullptr);
  // save_workflow_state with the checkpoint already in its stored form (the
  // compact JSON text of a checkpoint, as Checkpoint_text writes it), stored
  // as given.
  Write_result<bool> save_workflow_state_text(const Types::Workflow_run_id& run_id,
                                              const Types::workflow_status& status, std::string_view checkpoint_text,
                                              lock_wait wait = lock_wait::Busy_timeout,
                                              const run_definition* definition = nullptr);
  // Nothing when no row or no checkpoint stored.
  Result<std::optional<Types::workflow_checkpoint>> load_workflow_state(const Types::Workflow_run_id& run_id);
  // Runs stored as "suspended"; rows whose checkpoint does not decode are
  // skipped with a log line.
  Result<std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>> load_all_suspended_workflows();
  // The same with each run's suspension number and the digest of the
  // definition text its row names.
  Result<std::vector<suspended_run>> load_suspended_workflow_runs();

  // Every save of a run as suspended raises its suspension number by one (a
  // new row starts at 1) and stores the definition id of its checkpoint, by
  // which has_suspended_workflow_runs finds it; other saves keep both.
  //
  // Stores the run as suspended at `checkpoint` under the given suspension
  // number instead of the next one (as save_workflow_state lands).
  Write_result<bool> save_suspended_workflow(const Types::Workflow_run_id& run_id, std::int64_t suspension,
                                             const Types::workflow_checkpoint& checkpoint,
                                             lock_wait wait = lock_wait::Busy_timeout,
                                             const run_definition* definition = nullptr);
  // Moves the run's row from "suspended" under `suspension` to `status` (its
  // checkpoint and number kept) in one conditional update, so that of
  // several connections claiming the same suspension exactly one gets true;
  // a claim to Wf_running records this handle as the claim's holder. False
  // when the row holds another status or another suspension; true also when
  // the run has no row at all (nothing stored to contend for). An error (the
  // file locked by another connection for longer than the busy timeout)
  // claims nothing.
  Result<bool> claim_suspended_workflow(const Types::Workflow_run_id& run_id, std::int64_t suspension,
                                        const Types::workflow_status& status);
  // False when the run's row holds another status than "suspended" or
  // another suspension; true when it is suspended under `suspension` or has
  // no row (as claim_suspended_workflow counts).
  Result<bool> is_workflow_suspended(const Types::Workflow_run_id& run_id, std::int64_t suspension);
  // True when a row stored as "suspended" belongs to the definition
  // `workflow_id`; found by index, no checkpoint is read.
  Result<bool> has_suspended_workflow_runs(const std::string& workflow_id);
  // Moves every row claimed for a resume ("running" with a holder and a
  // checkpoint) whose holder is gone (see the top of this file) back to
  // "suspended", its checkpoint and suspension number as they were, in one
  // transaction; each move is conditional on the holder text read. Reads
  // first, and takes the file's write lock only where such a holder is
  // found. The runs moved.
  Write_result<std::vector<Types::Workflow_run_id>> release_abandoned_claims(lock_wait wait = lock_wait::Busy_timeout);
  // Stores the definition under its id, replacing the one stored; a failure
  // carries its code as a save of a run's state does.
  Write_result<void> save_workflow_def(const std::string& workflow_id, const Json& definition,
                                       lock_wait wait = lock_wait::Busy_timeout);
  // The same, replacing the stored one only as `definition.replaces` allows
  // (else the definition_replaced failure, nothing written).
  Write_result<void> save_workflow_def(const definition_write& definition, lock_wait wait);
  // The stored text of the definition of `workflow_id` (none: not stored);
  // a failure carries its code.
  Write_result<stored_definition> load_workflow_def_text(const std::string& workflow_id);
  // The definition text stored under `digest` for the runs that name it
  // (none: not stored); a failure carries its code.
  Write_result<std::optional<std::string>> load_definition_text(const std::string& digest,
                                                                lock_wait wait = lock_wait::Busy_timeout);
  Result<std::vector<std::pair<std::string, Json>>> load_all_workflow_defs();

  // --- Pending approvals ---

  Result<void> save_pending_approval(const std::string& run_id, const std::string& agent_id, const Json& payload,
                                     double expires_at);
  // The payload while it has not expired; an expired row is deleted and
  // gives nothing.
  Result<std::optional<Json>> load_pending_approval(const std::string& run_id);
  // Takes the pending approval: true when this call removed its row, false
  // when there was none (of several connections deleting one row, exactly
  // one gets true). An error (the file locked by another connection past the
  // busy timeout, at the delete or at its commit) removes nothing.
  Result<bool> delete_pending_approval(const std::string& run_id);
  // Run ids whose expiry lies before `now`; deletes nothing.
  Result<std::vector<std::string>> list_expired_approvals(double now);

  // --- Conversations ---

  Result<void> save_conversation(const std::optional<std::string>& scope, const std::string& session_id,
                                 const Types::conversation& conversation);
  Result<std::optional<Types::conversation>> load_conversation(const std::string& session_id);
  Result<std::optional<std::pair<std::string, Types::conversation>>> load_most_recent_conversation(
      const std::optional<std::string>& scope);

  static std::string conversation_messages_to_json(const std::vector<Types::message>& messages);
  static std::string conversation_metadata_to_json(const std::vector<std::pair<std::string, Json>>& metadata);
  static std::expected<std::vector<Types::message>, std::string> json_to_messages(std::string_view text);
  static std::expected<std::vector<std::pair<std::string, Json>>, std::string> json_to_metadata(std::string_view text);

  // --- Transactions ---

  // The connection, for work inside `transaction` only.
  sqlite3* raw_sqlite3_db() const { return db_.raw(); }

  // Runs `body` between BEGIN IMMEDIATE and COMMIT, holding the handle's
  // mutex in write mode throughout. `body` works on raw_sqlite3_db() and
  // must not call the handle's own operations (they would wait forever). A
  // body that answers an error text is rolled back and gives Internal with
  // that text; a failed BEGIN or COMMIT is returned as it is.
  template <class T>
  Result<T> transaction(const std::function<std::expected<T, std::string>()>& body) {
    std::optional<T> value;
    auto outcome = run_transaction([&]() -> std::expected<void, std::string> {
      auto r = body();
      if (!r) return std::unexpected(std::move(r.error()));
      value.emplace(std::move(*r));
      return {};
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(*value);
  }

 private:
  Result<void> run_transaction(const std::function<std::expected<void, std::string>()>& body);
  // What a save of a suspended run stores beside its checkpoint.
  struct Suspension {
    std::optional<std::int64_t> number;  // none: the stored number + 1
    std::string definition_id;
  };
  // The upsert of a workflow state row, where no other holder's claim holds
  // it; no checkpoint text stores NULL. With a definition, its text (when
  // not stored yet) and the row in one transaction.
  Write_result<bool> store_workflow_state(const Types::Workflow_run_id& run_id, const Types::workflow_status& status,
                                          std::optional<std::string_view> checkpoint_text, lock_wait wait,
                                          const std::optional<Suspension>& suspension,
                                          const run_definition* definition);

  using Steady = Sqlite::Connection::Clock;
  // When an operation that begins now stops waiting for another connection's
  // lock.
  Steady::time_point wait_deadline(lock_wait wait) const;

  // When every wait ends since begin_close (the clock's end before).
  Steady::time_point waits_end() const { return Steady::time_point(Steady::duration(waits_end_.load())); }

  // Runs `attempt` once with mutex_ held (`write`: in write mode), its waits
  // for another connection's lock ending by `deadline`, and by kLockSliceMs
  // from now while it holds no write lock and has changed no row. `again`: it
  // failed by finding the file locked, left no transaction open and changed
  // no row (also none a rollback undid), and may start again before the
  // deadline. `failed_code`, when given, receives the SQLite code of its
  // first failure (0 when none).
  template <class F>
  auto attempt_once(bool write, Steady::time_point deadline, F& attempt, bool& again, int* failed_code)
      -> std::invoke_result_t<F&>;
  // attempt_once until it answers otherwise than `again`; between attempts
  // the connection is left to other operations.
  template <class F>
  auto patiently(bool write, Steady::time_point deadline, F&& attempt, int* failed_code = nullptr)
      -> std::invoke_result_t<F&>;
  // A short pause between attempts, in which operations waiting for the
  // connection take it.
  static void let_others_in();
  template <class F>
  auto reading(F&& f) {
    return patiently(false, wait_deadline(lock_wait::Busy_timeout), std::forward<F>(f));
  }
  template <class F>
  auto writing(F&& f) {
    return patiently(true, wait_deadline(lock_wait::Busy_timeout), std::forward<F>(f));
  }

  // Whether the claim recorded as `holder` is gone (with mutex_ held).
  bool holder_gone(std::string_view holder) const;
  // After a write found the file moved from its name (with mutex_ held):
  // logs what stands at the name now. False when it is the file itself again.
  bool log_moved_file() const;

  // Destroyed after db_: the slot is held until the connection has closed.
  std::unique_ptr<Slot_file> slots_;  // guarded by mutex_; closed by close()
  std::string token_;
  std::string holder_;
  Sqlite::Connection db_;  // guarded by mutex_, but for cap_lock_waits
  // Guarded by mutex_, used in write mode only: a write found the file moved
  // from its name (and logged what stood there), and no later one has found
  // it back.
  bool moved_ = false;
  Fiber_mutex mutex_;
  std::atomic<int> busy_timeout_ms_{kBusyTimeoutMs};
  // Since begin_close: when every wait ends (the clock's count; none before).
  std::atomic<Steady::rep> waits_end_{Steady::duration::max().count()};
};

template <class F>
auto Sqlite_persistence::attempt_once(bool write, Steady::time_point deadline, F& attempt, bool& again,
                                      int* failed_code) -> std::invoke_result_t<F&> {
  auto body = [&] {
    if (write && moved_ && db_.is_open()) moved_ = db_.name_holder() != Sqlite::Connection::Name::Ours;
    const auto end = std::min(deadline, waits_end());
    db_.set_lock_wait(std::min(end, Steady::now() + std::chrono::milliseconds(kLockSliceMs)), end);
    (void)db_.take_failures();
    const auto changes = db_.total_changes();
    auto result = attempt();
    const auto failures = db_.take_failures();
    if (failed_code) *failed_code = failures.first;
    if (write && failures.moved && !moved_) moved_ = log_moved_file();
    again = !result && failures.busy && db_.is_open() && !db_.in_transaction() && db_.total_changes() == changes &&
            Steady::now() < end;
    return result;
  };
  return write ? mutex_.with_write(body) : mutex_.with_read(body);
}

template <class F>
auto Sqlite_persistence::patiently(bool write, Steady::time_point deadline, F&& attempt, int* failed_code)
    -> std::invoke_result_t<F&> {
  for (;;) {
    bool again = false;
    auto result = attempt_once(write, deadline, attempt, again, failed_code);
    if (!again) return result;
    let_others_in();
  }
}

}  // namespace vey
