// Workflow run states and their checkpoints.
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/sqlite_persistence.hpp"
#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

namespace {

using Storage_steps::for_each_row;

constexpr std::string_view kStateUpsert = "Workflow state upsert";

// The position in kTexts has to match the order of the alternatives in workflow_status, because
// the variant's index picks the text. A new or moved alternative needs the same change here. The
// SQL below compares with the literals 'suspended' and 'running', so those spellings must stay in
// step too.
std::string_view status_text(const Types::workflow_status& status) {
  static constexpr std::string_view kTexts[] = {"pending", "running", "suspended", "completed", "failed"};
  return kTexts[status.index()];
}

// Fails either because the text is not JSON or because the JSON is not a checkpoint; both come
// back as a plain message. The callers differ in what they do with it: load_workflow_state returns
// an error, read_suspended logs and skips the row, and fill_definition_ids passes over it
// silently.
std::expected<Types::workflow_checkpoint, std::string> checkpoint_of_text(const std::string& text) {
  auto json = Storage_steps::parse_stored(text);
  if (!json) return std::unexpected(json.error());
  return Types::workflow_checkpoint_of_json(*json);
}

// Reads the suspended rows of `sql` (id, suspension, checkpoint, definition
// digest); a row
// whose checkpoint does not read is skipped with a log line naming the run.
Result<std::vector<suspended_run>> read_suspended(Sqlite::Connection& db, std::string_view sql,
                                                  std::string_view context) {
  std::vector<suspended_run> runs;
  auto read = for_each_row(db, sql, context, [](Sqlite::Statement&) {},
                           [&](const Sqlite::Statement& row) -> Result<void> {
                             std::string id = row.column_text(0);
                             auto checkpoint = checkpoint_of_text(row.column_text(2));
                             if (!checkpoint) {
                               Log::error(fmt::format("load_all_suspended: skipping run {}, decode error: {}", id,
                                                      checkpoint.error()));
                               // Success here means "go on with the next row". Returning the
                               // decode error would end the walk and hide the readable runs behind
                               // one bad checkpoint.
                               return {};
                             }
                             std::optional<std::string> digest;
                             // A NULL column becomes an absent digest, so a run stored without a
                             // definition stays distinct from one that names a digest.
                             if (row.column_type(3) == Sqlite::Column_type::Text) digest = row.column_text(3);
                             runs.push_back({Types::Workflow_run_id::of_string(std::move(id)), row.column_int(1),
                                             std::move(*checkpoint), std::move(digest)});
                             return {};
                           });
  if (!read) return std::unexpected(read.error());
  return runs;
}

// A failure before the file was reached: no later try changes it.
write_failure unwritable(Types::error_category error) { return write_failure{std::move(error), 0}; }

}  // namespace

Write_result<bool> Sqlite_persistence::save_workflow_state(const Types::Workflow_run_id& run_id,
                                                           const Types::workflow_status& status,
                                                           const std::optional<Types::workflow_checkpoint>& checkpoint,
                                                           lock_wait wait, const run_definition* definition) {
  // Without a checkpoint the column is set to NULL, which also erases one stored earlier. No
  // suspension is passed on, even for a suspended status, so the stored number and definition id
  // stay as they are.
  if (!checkpoint) return store_workflow_state(run_id, status, std::nullopt, wait, std::nullopt, definition);
  auto text = Storage_steps::compact(Types::workflow_checkpoint_to_json(*checkpoint), kStateUpsert);
  if (!text) return std::unexpected(unwritable(text.error()));
  std::optional<Suspension> suspension;
  // Only a suspended status counts as a new suspension. The number is left open so that the upsert
  // raises the stored one: a row at 2 goes to 3, while saving a completed status with a checkpoint
  // leaves it at 2.
  if (std::holds_alternative<Types::workflow_status::Wf_suspended>(status))
    suspension = Suspension{std::nullopt, checkpoint->workflow_id};
  return store_workflow_state(run_id, status, *text, wait, suspension, definition);
}

Write_result<bool> Sqlite_persistence::save_workflow_state_text(const Types::Workflow_run_id& run_id,
                                                                const Types::workflow_status& status,
                                                                std::string_view checkpoint_text, lock_wait wait,
                                                                const run_definition* definition) {
  // The text is stored as given, without being parsed. As no suspension goes with it, the row
  // keeps its suspension number and definition id whatever the status says.
  return store_workflow_state(run_id, status, checkpoint_text, wait, std::nullopt, definition);
}

// Stores the checkpoint under exactly the suspension number given instead of raising the stored
// one. Repeating the call with 4 therefore leaves the row at 4, where save_workflow_state would go
// on to 5 and 6, and a claim made for number 4 still matches.
Write_result<bool> Sqlite_persistence::save_suspended_workflow(const Types::Workflow_run_id& run_id,
                                                               std::int64_t suspension,
                                                               const Types::workflow_checkpoint& checkpoint,
                                                               lock_wait wait, const run_definition* definition) {
  auto text = Storage_steps::compact(Types::workflow_checkpoint_to_json(checkpoint), kStateUpsert);
  if (!text) return std::unexpected(unwritable(text.error()));
  return store_workflow_state(run_id, Types::workflow_status::Wf_suspended{checkpoint}, *text, wait,
                              Suspension{suspension, checkpoint.workflow_id}, definition);
}

// The three public saves end here. True means that the row was written; false means that another
// holder's claim kept it as it was, which is not an error. A save that goes through also clears
// claim_holder, so it ends the claim this handle had on the run.
Write_result<bool> Sqlite_persistence::store_workflow_state(const Types::Workflow_run_id& run_id,
                                                            const Types::workflow_status& status,
                                                            std::optional<std::string_view> checkpoint_text,
                                                            lock_wait wait,
                                                            const std::optional<Suspension>& suspension,
                                                            const run_definition* definition) {
  const std::string& id = Types::Workflow_run_id::to_string(run_id);
  // Taken before any waiting, so updated_at tells when the save was asked for, not when the write
  // got through.
  double now = Clock::now();
  // The suspension number by example: a first save with ?5 NULL inserts 1 if ?6 is set and 0 if it
  // is not. On an existing row at 1, the same two cases give 1 + 1 = 2 and 1 + 0 = 1. An explicit
  // ?5 of 7 gives 7 in both branches.
  auto upsert = [&]() -> Result<bool> {
    // ?5 an explicit suspension number, else NULL: a suspension (?6 not
    // NULL) raises the stored number, any other save keeps it. ?8 the
    // digest of the run's definition, else NULL: the row keeps the one it
    // names. A row held by another holder's claim is left as it is (?7 this
    // handle's holder).
    auto saved = Storage_steps::run_change(
        db_,
        "INSERT INTO workflow_states (id, workflow_id, status, checkpoint, updated_at, suspension, definition_id, "
        "claim_holder, definition_digest) VALUES (?1, ?1, ?2, ?3, ?4, coalesce(?5, ?6 IS NOT NULL), ?6, NULL, ?8) "
        "ON CONFLICT(id) DO UPDATE SET status = excluded.status, checkpoint = excluded.checkpoint, "
        "updated_at = excluded.updated_at, suspension = coalesce(?5, suspension + (?6 IS NOT NULL)), "
        "definition_id = coalesce(?6, definition_id), claim_holder = NULL, "
        "definition_digest = coalesce(?8, definition_digest) "
        "WHERE workflow_states.claim_holder IS NULL OR workflow_states.claim_holder = ?7",
        kStateUpsert, [&](Sqlite::Statement& s) {
          s.bind_text(1, id);
          s.bind_text(2, status_text(status));
          // The text outlives the statement: SQLite reads it where it lies.
          if (checkpoint_text) {
            if (int rc = s.bind_text_in_place(3, *checkpoint_text); rc != Sqlite::kOk) {
              Log::error(fmt::format("sqlite_persistence: bind_text failed: {}", Sqlite::code_name(rc)));
            }
          } else if (int rc = s.bind_null(3); rc != Sqlite::kOk) {
            Log::error(fmt::format("sqlite_persistence: bind failed: {}", Sqlite::code_name(rc)));
          }
          s.bind_double(4, now);
          // The optional parameters are bound only when there is a value. Left unbound they are
          // NULL, which is what the coalesce and IS NOT NULL terms test for; binding an empty text
          // or a zero instead would overwrite the stored values.
          if (suspension && suspension->number) s.bind_int(5, *suspension->number);
          if (suspension) s.bind_text(6, suspension->definition_id);
          s.bind_text(7, holder_);
          if (definition) s.bind_text(8, definition->digest);
        });
    if (!saved) return std::unexpected(saved.error());
    // No row is changed when the WHERE clause turns the update down, that is, when the stored row
    // carries a different holder.
    return db_.changes() > 0;
  };
  int code = 0;
  auto stored = patiently(true, wait_deadline(wait), [&]() -> Result<bool> {
    // A single statement is atomic by itself. Only a save that comes with a definition writes to
    // two tables and needs the explicit transaction below.
    if (!definition) return upsert();
    if (!db_.is_open()) return std::unexpected(Sqlite::error(kStateUpsert, Storage_steps::kMisuse));
    // IMMEDIATE takes the write lock before the digest is looked up. A plain BEGIN would start as
    // a reader and might be refused when it turns to writing after another connection has written.
    if (int rc = db_.exec("BEGIN IMMEDIATE"); rc != Sqlite::kOk) return std::unexpected(Sqlite::error(kStateUpsert, rc));
    // The text goes in before the row that names its digest, and both share the transaction, so a
    // committed row from this path does not point to a text that was never stored.
    auto both = Storage_steps::store_definition_text(db_, *definition);
    Result<bool> saved = both ? upsert() : std::unexpected(both.error());
    // This tests whether there is a result, not whether the row was written. When the upsert
    // answers false because of a foreign claim, the transaction still commits and the definition
    // text stays stored.
    if (saved) {
      if (int rc = db_.exec("COMMIT"); rc != Sqlite::kOk) saved = std::unexpected(Sqlite::error(kStateUpsert, rc));
    }
    // Reached on success and on failure. After a good COMMIT no transaction is open. After a
    // failed step or a refused COMMIT one may be, and leaving it would make the next BEGIN on this
    // connection fail; SQLite rolls back by itself on some errors, hence the test.
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
    return saved;
  }, &code);
  if (!stored) return std::unexpected(write_failure{std::move(stored.error()), code});
  return *stored;
}

// An empty optional stands both for a run with no row and for a row whose checkpoint is NULL; the
// caller cannot tell them apart. A checkpoint that is there but does not decode is an error, so
// damaged state is not taken for absent state.
Result<std::optional<Types::workflow_checkpoint>> Sqlite_persistence::load_workflow_state(
    const Types::Workflow_run_id& run_id) {
  using Answer = Result<std::optional<Types::workflow_checkpoint>>;
  return reading([&]() -> Answer {
    std::optional<Types::workflow_checkpoint> found;
    auto read = for_each_row(
        db_, "SELECT checkpoint FROM workflow_states WHERE id = ?", "Load workflow state",
        [&](Sqlite::Statement& s) { s.bind_text(1, Types::Workflow_run_id::to_string(run_id)); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          switch (row.column_type(0)) {
            case Sqlite::Column_type::Null: return {};
            case Sqlite::Column_type::Text: break;
            default:
              return std::unexpected(Types::error_category::Internal{"Workflow checkpoint: unexpected column type"});
          }
          auto checkpoint = checkpoint_of_text(row.column_text(0));
          if (!checkpoint) {
            return std::unexpected(Storage_steps::internal("Workflow checkpoint decode", checkpoint.error()));
          }
          found = std::move(*checkpoint);
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

// The same runs as load_suspended_workflow_runs, in the same order and with the same unreadable
// rows left out, but without the suspension number and the digest. A caller that means to claim a
// run needs the number and so the other method.
Result<std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>>
Sqlite_persistence::load_all_suspended_workflows() {
  using Runs = std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>;
  auto runs = load_suspended_workflow_runs();
  if (!runs) return std::unexpected(runs.error());
  Runs pairs;
  pairs.reserve(runs->size());
  for (auto& run : *runs) pairs.emplace_back(std::move(run.run_id), std::move(run.checkpoint));
  return pairs;
}

Result<std::vector<suspended_run>> Sqlite_persistence::load_suspended_workflow_runs() {
  return reading([&] {
    return read_suspended(
        db_, "SELECT id, suspension, checkpoint, definition_digest FROM workflow_states WHERE status = 'suspended'",
        "Load suspended");
  });
}

// A compare-and-set on status and suspension number. If two callers claim a run suspended at 3 as
// running, the first UPDATE moves it away from 'suspended' and gives true; the second matches no
// row and gives false. A number left over from an earlier suspension fails in the same way. The
// checkpoint and the number stay untouched, so release_abandoned_claims can put the run back as it
// was.
Result<bool> Sqlite_persistence::claim_suspended_workflow(const Types::Workflow_run_id& run_id,
                                                          std::int64_t suspension,
                                                          const Types::workflow_status& status) {
  constexpr std::string_view context = "Workflow state claim";
  const std::string& id = Types::Workflow_run_id::to_string(run_id);
  const double now = Clock::now();
  return writing([&]() -> Result<bool> {
    auto changed = Storage_steps::run_change(
        db_,
        "UPDATE workflow_states SET status = ?, updated_at = ?, claim_holder = ? "
        "WHERE id = ? AND status = 'suspended' AND suspension = ?",
        context, [&](Sqlite::Statement& s) {
          s.bind_text(1, status_text(status));
          s.bind_double(2, now);
          // Only a running claim has a holder. For other statuses the parameter stays NULL, so the
          // upsert does not treat the row as held.
          if (std::holds_alternative<Types::workflow_status::Wf_running>(status)) s.bind_text(3, holder_);
          s.bind_text(4, id);
          s.bind_int(5, suspension);
        });
    if (!changed) return std::unexpected(changed.error());
    if (db_.changes() > 0) return true;
    // No row changed has two causes, and this lookup separates them: a stored row means that the
    // claim was lost (false), while a run that was never stored has no rival to lose to (true).
    bool stored = false;
    auto read = for_each_row(
        db_, "SELECT 1 FROM workflow_states WHERE id = ?", context, [&](Sqlite::Statement& s) { s.bind_text(1, id); },
        [&](const Sqlite::Statement&) -> Result<void> {
          stored = true;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return !stored;
  });
}

Result<bool> Sqlite_persistence::is_workflow_suspended(const Types::Workflow_run_id& run_id, std::int64_t suspension) {
  return reading([&]() -> Result<bool> {
    // The starting value is the answer for a run with no row, in line with
    // claim_suspended_workflow, which lets such a run be claimed.
    bool suspended = true;
    auto read = for_each_row(
        db_, "SELECT status = 'suspended' AND suspension = ? FROM workflow_states WHERE id = ?",
        "Load workflow status",
        [&](Sqlite::Statement& s) {
          s.bind_int(1, suspension);
          s.bind_text(2, Types::Workflow_run_id::to_string(run_id));
        },
        [&](const Sqlite::Statement& row) -> Result<void> {
          suspended = row.column_int(0) != 0;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return suspended;
  });
}

// Relies on definition_id, not on the checkpoint. Suspended rows stored without an id are found
// only after fill_definition_ids has set it.
Result<bool> Sqlite_persistence::has_suspended_workflow_runs(const std::string& workflow_id) {
  return reading([&]() -> Result<bool> {
    bool found = false;
    auto read = for_each_row(
        db_, "SELECT 1 FROM workflow_states WHERE definition_id = ? AND status = 'suspended' LIMIT 1",
        "Find suspended runs", [&](Sqlite::Statement& s) { s.bind_text(1, workflow_id); },
        [&](const Sqlite::Statement&) -> Result<void> {
          found = true;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

// A digest with no stored text gives an empty optional, not a failure.
Write_result<std::optional<std::string>> Sqlite_persistence::load_definition_text(const std::string& digest,
                                                                              lock_wait wait) {
  int code = 0;
  auto text = patiently(false, wait_deadline(wait), [&] {
    return Storage_steps::text_by_key(db_, "SELECT def_json FROM workflow_definition_texts WHERE digest = ?",
                                      "Load definition text", digest);
  }, &code);
  if (!text) return std::unexpected(write_failure{std::move(text.error()), code});
  return std::move(*text);
}

// Puts runs whose claim holder is gone back to 'suspended' and returns the ids of those it moved.
// The suspension number is not raised, so a run claimed at 3 can be claimed again at 3. Running
// rows without a checkpoint are left alone, as there is nothing to resume them from.
Write_result<std::vector<Types::Workflow_run_id>> Sqlite_persistence::release_abandoned_claims(lock_wait wait) {
  using Runs = std::vector<Types::Workflow_run_id>;
  constexpr std::string_view context = "Release claims";
  const double now = Clock::now();
  int code = 0;
  auto released = patiently(true, wait_deadline(wait), [&]() -> Result<Runs> {
    if (!db_.is_open()) return std::unexpected(Sqlite::error(context, Storage_steps::kMisuse));
    // Read first: the write lock is taken only where a holder is gone, so
    // that a start beside another connection's write waits for nothing.
    std::vector<std::pair<std::string, std::string>> claimed;  // run id, holder
    auto read = for_each_row(
        db_,
        "SELECT id, claim_holder FROM workflow_states WHERE status = 'running' AND claim_holder IS NOT NULL "
        "AND checkpoint IS NOT NULL",
        context, [](Sqlite::Statement&) {},
        [&](const Sqlite::Statement& row) -> Result<void> {
          if (holder_gone(row.column_text(1))) claimed.emplace_back(row.column_text(0), row.column_text(1));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    if (claimed.empty()) return Runs{};
    if (int rc = db_.exec("BEGIN IMMEDIATE"); rc != Sqlite::kOk) return std::unexpected(Sqlite::error(context, rc));
    // Run as an inner function so that its early returns still lead to the one place below that
    // commits or rolls back.
    auto released = [&]() -> Result<Runs> {
      Runs runs;
      for (const auto& [id, holder] : claimed) {
        // The status and holder are tested again because the list was read before the write lock
        // was taken. If another connection has saved or released the run since, no row matches and
        // the id is not reported, so two connections releasing at once do not both list it.
        auto moved = Storage_steps::run_change(
            db_,
            "UPDATE workflow_states SET status = 'suspended', claim_holder = NULL, updated_at = ? "
            "WHERE id = ? AND status = 'running' AND claim_holder = ?",
            context, [&](Sqlite::Statement& s) {
              s.bind_double(1, now);
              s.bind_text(2, id);
              s.bind_text(3, holder);
            });
        if (!moved) return std::unexpected(moved.error());
        if (db_.changes() > 0) runs.push_back(Types::Workflow_run_id::of_string(id));
      }
      return runs;
    }();
    if (released) {
      // A refused COMMIT replaces the list with an error, so no run is reported as released when
      // its row was not changed for good.
      if (int rc = db_.exec("COMMIT"); rc != Sqlite::kOk) released = std::unexpected(Sqlite::error(context, rc));
    }
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
    return released;
  }, &code);
  if (!released) return std::unexpected(write_failure{std::move(released.error()), code});
  return std::move(*released);
}

namespace Storage_steps {

// Opens no transaction of its own. store_workflow_state calls it after BEGIN IMMEDIATE, so no
// other connection can insert the same digest between the lookup and the insert. A stored digest
// is taken to stand for the same text; the texts are not compared.
Result<void> store_definition_text(Sqlite::Connection& db, const run_definition& definition) {
  // Looked up first: a text already stored is neither bound nor written again.
  auto stored = text_by_key(db, "SELECT digest FROM workflow_definition_texts WHERE digest = ?", kStateUpsert,
                            definition.digest);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return {};
  return run_change(db, "INSERT INTO workflow_definition_texts (digest, def_json) VALUES (?, ?)", kStateUpsert,
                    [&](Sqlite::Statement& s) {
                      s.bind_text(1, definition.digest);
                      s.bind_text_in_place(2, definition.text);
                    });
}

Result<void> fill_definition_ids(Sqlite::Connection& db) {
  constexpr std::string_view context = "Fill definition ids";
  std::vector<std::pair<std::string, std::string>> found;  // run id, definition id
  auto read = for_each_row(
      db, "SELECT id, checkpoint FROM workflow_states WHERE status = 'suspended' AND definition_id IS NULL", context,
      [](Sqlite::Statement&) {},
      [&](const Sqlite::Statement& row) -> Result<void> {
        // A suspended row may have a NULL checkpoint, which holds no workflow id to take over.
        if (row.column_type(1) != Sqlite::Column_type::Text) return {};
        if (auto checkpoint = checkpoint_of_text(row.column_text(1)))
          found.emplace_back(row.column_text(0), checkpoint->workflow_id);
        return {};
      });
  // Passes on a read error, or returns success without taking the write lock when there is nothing
  // to fill.
  if (!read || found.empty()) return read;
  if (int rc = db.exec("BEGIN IMMEDIATE"); rc != Sqlite::kOk) return std::unexpected(Sqlite::error(context, rc));
  Result<void> filled;
  for (const auto& [id, definition] : found) {
    // The IS NULL test is repeated because the rows were read before the transaction began; an id
    // that was set in between is kept, and matching no row is not an error.
    filled = run_change(db, "UPDATE workflow_states SET definition_id = ? WHERE id = ? AND definition_id IS NULL",
                        context, [&](Sqlite::Statement& s) {
                          s.bind_text(1, definition);
                          s.bind_text(2, id);
                        });
    // Leaving at the first error skips the COMMIT, so the rollback below also undoes the ids
    // already set in this pass.
    if (!filled) break;
  }
  if (filled) {
    if (int rc = db.exec("COMMIT"); rc != Sqlite::kOk) filled = std::unexpected(Sqlite::error(context, rc));
  }
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  return filled;
}

}  // namespace Storage_steps

}  // namespace vey
