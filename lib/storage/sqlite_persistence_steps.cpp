/*
 * Runs single SQL statements on a connection the caller supplies and turns their outcome into a
 * Result that carries the caller's context. run_change serves writes and for_each_row serves
 * reads; the keyed lookup and the definition upsert are built on these two. No transaction is
 * opened here, so a caller that needs several steps to succeed together has to bracket them
 * itself.
 */
#include "storage/sqlite_persistence_steps.hpp"

#include <fmt/format.h>

namespace vey::Storage_steps {

Types::error_category exec_error(int rc) { return Sqlite::error("SQLite error", rc); }

Types::error_category internal(std::string_view context, std::string_view text) {
  return Types::error_category::Internal{fmt::format("{}: {}", context, text)};
}

Result<void> run_change(Sqlite::Connection& db, std::string_view sql, std::string_view context, const Binder& bind) {
  if (!db.is_open()) return std::unexpected(Sqlite::error(context, kMisuse));
  auto stmt = Sqlite::Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(Sqlite::error(context, stmt.error()));
  // A binder returns nothing, so it may leave parameters out on purpose: SQLite reads an unbound
  // parameter as NULL, and statements with optional values count on that.
  bind(*stmt);
  int rc = stmt->step();
  if (rc != Sqlite::kRow && rc != Sqlite::kDone) return std::unexpected(Sqlite::error(context, rc));
  return {};
}

Result<void> for_each_row(Sqlite::Connection& db, std::string_view sql, std::string_view context,
                          const Binder& bind, const Row_reader& on_row) {
  if (!db.is_open()) return std::unexpected(Sqlite::error(context, kMisuse));
  auto stmt = Sqlite::Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(Sqlite::error(context, stmt.error()));
  bind(*stmt);
  for (;;) {
    int rc = stmt->step();
    if (rc == Sqlite::kDone) return {};
    if (rc != Sqlite::kRow) return std::unexpected(Sqlite::error(context, rc));
    // Rows handed over before a failure are not taken back, so a caller that collects them should
    // drop its collection when the walk returns an error.
    if (auto r = on_row(*stmt); !r) return r;
  }
}

Result<std::optional<std::string>> text_by_key(Sqlite::Connection& db, std::string_view sql,
                                               std::string_view context, const std::string& key) {
  std::optional<std::string> found;
  auto read = for_each_row(
      db, sql, context, [&](Sqlite::Statement& s) { s.bind_text(1, key); },
      [&](const Sqlite::Statement& row) -> Result<void> {
        found = row.column_text(0);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return found;
}

// Example with "B" stored: without `replaces`, ?4 is 0 and "C" overwrites it. With `replaces`
// holding "A", neither comparison is true, nothing changes and the result is false; with "B" it is
// replaced. An id not yet stored is inserted in each of these cases.
Result<bool> upsert_definition(Sqlite::Connection& db, const std::string& workflow_id, std::string_view text,
                               const std::optional<stored_definition>& replaces, double now) {
  // ?4: whether the stored one is checked; ?5 the one it may replace (NULL:
  // none, which only an identical one matches).
  auto changed = run_change(
      db,
      "INSERT INTO workflow_definitions (workflow_id, def_json, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(workflow_id) DO UPDATE SET def_json = excluded.def_json, updated_at = excluded.updated_at "
      "WHERE NOT ?4 OR def_json = excluded.def_json OR def_json = ?5",
      kDefinitionUpsert, [&](Sqlite::Statement& s) {
        s.bind_text(1, workflow_id);
        s.bind_text_in_place(2, text);
        s.bind_double(3, now);
        s.bind_int(4, replaces ? 1 : 0);
        if (replaces && replaces->text) s.bind_text(5, *replaces->text);
      });
  if (!changed) return std::unexpected(changed.error());
  // Saving an identical text still rewrites updated_at, so it counts as a change and gives true.
  return db.changes() > 0;
}

std::expected<Json, std::string> parse_stored(std::string_view text) {
  return Json::parse(text, Json::kMaxDepth + kStoredWrapping);
}

Result<std::string> compact(const Json& value, std::string_view context) {
  auto text = value.write();
  if (!text) return std::unexpected(internal(context, text.error()));
  return std::move(*text);
}

}  // namespace vey::Storage_steps
