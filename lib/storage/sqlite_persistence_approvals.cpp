// Pending tool approvals and stored workflow definitions.
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/sqlite_persistence.hpp"
#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

using Storage_steps::for_each_row;
using Storage_steps::run_change;

// Serialises the payload before entering writing(), so a payload that cannot be turned into text
// returns its error before any statement runs. The row is keyed by run_id: saving again for the
// same run replaces the earlier approval whole, with its agent, payload, creation time and expiry.
Result<void> Sqlite_persistence::save_pending_approval(const std::string& run_id, const std::string& agent_id,
                                                       const Json& payload, double expires_at) {
  constexpr std::string_view context = "save_pending_approval";
  auto text = Storage_steps::compact(payload, context);
  if (!text) return std::unexpected(text.error());
  // Read before writing() is entered, so created_at is the time of the call even if the write then
  // has to wait.
  double now = Clock::now();
  return writing([&] {
    return run_change(db_,
                      "INSERT OR REPLACE INTO approvals (run_id, agent_id, payload, created_at, expires_at) "
                      "VALUES (?, ?, ?, ?, ?)",
                      context, [&](Sqlite::Statement& s) {
                        s.bind_text(1, run_id);
                        s.bind_text(2, agent_id);
                        s.bind_text(3, *text);
                        s.bind_double(4, now);
                        s.bind_double(5, expires_at);
                      });
  });
}

Result<std::optional<Json>> Sqlite_persistence::load_pending_approval(const std::string& run_id) {
  using Answer = Result<std::optional<Json>>;
  constexpr std::string_view context = "load_pending_approval";
  // A load goes through writing() rather than reading() because it may delete the row it finds
  // expired.
  return writing([&]() -> Answer {
    // Read inside the block, unlike in save_pending_approval, so time spent getting in counts
    // towards the expiry.
    double now = Clock::now();
    std::optional<std::string> payload;
    bool expired = false;
    auto read = for_each_row(
        db_, "SELECT payload, expires_at FROM approvals WHERE run_id = ?", context,
        [&](Sqlite::Statement& s) { s.bind_text(1, run_id); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          if (payload || expired) return {};  // the key is unique: one row at most
          // The comparison is strict: with expires_at 100.0 the approval is still returned at
          // 100.0 and is expired at 100.5. list_expired_approvals draws the line at the same
          // place.
          if (row.column_double(1) < now) {
            expired = true;
          } else {
            payload = row.column_text(0);
          }
          return {};
        });
    if (!read) return std::unexpected(read.error());
    // The delete waits until for_each_row has returned, so the row is not removed from under its
    // own SELECT. Its result is dropped on purpose: the caller gets nullopt either way, and a row
    // that stays behind is found expired again by the next load.
    if (expired) {
      (void)run_change(db_, "DELETE FROM approvals WHERE run_id = ?", context,
                       [&](Sqlite::Statement& s) { s.bind_text(1, run_id); });
      return std::nullopt;
    }
    if (!payload) return std::nullopt;
    // Stored text that does not parse is returned as an error, not as nullopt, so a damaged row is
    // not mistaken for a run without an approval.
    auto value = Json::parse(*payload);
    if (!value) return std::unexpected(Storage_steps::internal("load_pending_approval JSON parse", value.error()));
    return std::move(*value);
  });
}

// Answers true when a row was removed and false when the run had none, so a second delete of the
// same run gives false. The statement is stepped here by hand because the answer needs the count
// of changed rows as well as success.
Result<bool> Sqlite_persistence::delete_pending_approval(const std::string& run_id) {
  constexpr std::string_view context = "delete_pending_approval";
  return writing([&]() -> Result<bool> {
    if (!db_.is_open()) return std::unexpected(Sqlite::error(context, Storage_steps::kMisuse));
    auto stmt = Sqlite::Statement::prepare(db_, "DELETE FROM approvals WHERE run_id = ?");
    if (!stmt) return std::unexpected(Sqlite::error(context, stmt.error()));
    stmt->bind_text(1, run_id);
    // The row is removed only once the statement has run to its end, its
    // commit included; any other code has removed nothing.
    if (int rc = stmt->step(); rc != Sqlite::kDone) return std::unexpected(Sqlite::error(context, rc));
    // Must be read before another change runs on this connection, since SQLite keeps the count of
    // the latest one only. With run_id unique the count is 0 or 1.
    return db_.changes() == 1;
  });
}

// Only reports the ids and leaves the rows in place. The caller supplies the time to compare with,
// and a row whose expires_at equals it is not listed.
Result<std::vector<std::string>> Sqlite_persistence::list_expired_approvals(double now) {
  return reading([&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto read = for_each_row(
        db_, "SELECT run_id FROM approvals WHERE expires_at < ?", "list_expired_approvals",
        [&](Sqlite::Statement& s) { s.bind_double(1, now); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          ids.push_back(row.column_text(0));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return ids;
  });
}

// Forwards to the overload below without giving a value for replaces.
Write_result<void> Sqlite_persistence::save_workflow_def(const std::string& workflow_id, const Json& definition,
                                                         lock_wait wait) {
  return save_workflow_def(definition_write{workflow_id, definition}, wait);
}

// Tells three failures apart: a definition that cannot be serialised, a storage error with the
// code patiently reported, and an upsert that ran without error but answered false, which is
// returned as write_failure::replaced.
Write_result<void> Sqlite_persistence::save_workflow_def(const definition_write& definition, lock_wait wait) {
  auto text = Storage_steps::compact(definition.definition, Storage_steps::kDefinitionUpsert);
  // No statement has run yet, so there is no database code to pass on and 0 stands in its place.
  if (!text) return std::unexpected(write_failure{text.error(), 0});
  // Taken once, outside the callable, so the time handed to the upsert does not move with the
  // wait.
  const double now = Clock::now();
  int code = 0;
  auto saved = patiently(true, wait_deadline(wait), [&] {
    return Storage_steps::upsert_definition(db_, definition.workflow_id, *text, definition.replaces, now);
  }, &code);
  if (!saved) return std::unexpected(write_failure{std::move(saved.error()), code});
  // The outer result was checked just above; this tests the bool inside it. Folding the two checks
  // into one would lose the difference between a storage error and a refused replacement.
  if (!*saved) return std::unexpected(write_failure::replaced(definition.workflow_id));
  return {};
}

// Returns the stored text unparsed, so a definition that is not valid JSON still loads here, while
// load_all_workflow_defs skips it. The wait is fixed to Busy_timeout instead of being chosen by
// the caller.
Write_result<stored_definition> Sqlite_persistence::load_workflow_def_text(const std::string& workflow_id) {
  int code = 0;
  auto loaded = patiently(false, wait_deadline(lock_wait::Busy_timeout), [&]() -> Result<stored_definition> {
    auto text = Storage_steps::text_by_key(db_, "SELECT def_json FROM workflow_definitions WHERE workflow_id = ?",
                                           "Load workflow def", workflow_id);
    if (!text) return std::unexpected(text.error());
    return stored_definition{std::move(*text)};
  }, &code);
  if (!loaded) return std::unexpected(write_failure{std::move(loaded.error()), code});
  return std::move(*loaded);
}

// The query has no ORDER BY, so callers must not rely on the order of the definitions. A failure
// of the read itself fails the whole call; only a definition that does not parse is passed over.
Result<std::vector<std::pair<std::string, Json>>> Sqlite_persistence::load_all_workflow_defs() {
  using Defs = std::vector<std::pair<std::string, Json>>;
  constexpr std::string_view context = "Load workflow defs";
  return reading([&]() -> Result<Defs> {
    Defs defs;
    auto read = for_each_row(
        db_, "SELECT workflow_id, def_json FROM workflow_definitions", context, [](Sqlite::Statement&) {},
        [&](const Sqlite::Statement& row) -> Result<void> {
          // A definition that does not read is skipped: the others still
          // reach the runs that wait for them.
          auto value = Storage_steps::parse_stored(row.column_text(1));
          if (!value) {
            Log::error(fmt::format("load_all_workflow_defs: skipping definition {}: {}", row.column_text(0),
                                   value.error()));
            return {};
          }
          defs.emplace_back(row.column_text(0), std::move(*value));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return defs;
  });
}

}  // namespace vey
