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
    if (auto r = on_row(*stmt); !r) return r;
  }
}

Result<void> upsert_definition(Sqlite::Connection& db, const std::string& workflow_id, std::string_view text,
                               double now) {
  return run_change(db, "INSERT OR REPLACE INTO workflow_definitions (workflow_id, def_json, updated_at) VALUES (?, ?, ?)",
                    kDefinitionUpsert, [&](Sqlite::Statement& s) {
                      s.bind_text(1, workflow_id);
                      s.bind_text_in_place(2, text);
                      s.bind_double(3, now);
                    });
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
