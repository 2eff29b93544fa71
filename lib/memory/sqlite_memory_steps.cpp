/*
 * Runs SQL for the memory store and converts between table rows and memory objects. Statements go
 * through prepare, which checks that the database is open and binds the values; run_change then
 * steps once, while collect_rows steps to the end and builds an object from each row. Failures
 * come back as error values, with SQLite's extended result codes reduced to their primary code.
 * The JSON columns are written by one pair of functions and read back by another that tolerates
 * bad text.
 */
#include "memory/sqlite_memory_steps.hpp"

namespace vey::Vey_memory::Memory_steps {

namespace {

// Keeps SQL NULL apart from an empty text, which column_text alone would not show.
std::optional<std::string> optional_column(const Sqlite::Statement& stmt, int col) {
  if (stmt.column_type(col) == Sqlite::Column_type::Null) return std::nullopt;
  return stmt.column_text(col);
}

// Text that does not parse, or is not an object, gives no pairs, so one bad row cannot fail a
// whole query.
Types::json_pairs metadata_of(const std::string& text) {
  Types::json_pairs pairs;
  auto json = Json::parse(text);
  if (json && json->is_object())
    for (auto& member : json->as_object()) pairs.emplace_back(std::move(member.first), std::move(member.second));
  return pairs;
}

std::vector<std::string> categories_of(const std::string& text) {
  std::vector<std::string> out;
  auto json = Json::parse(text);
  if (json && json->is_array())
    for (auto& element : json->as_array())
      if (element.is_string()) out.push_back(std::move(element.as_string()));
  return out;
}

}  // namespace

// The low byte of an extended code is its primary code: 2067 (a UNIQUE violation) & 0xff is 19,
// CONSTRAINT. Call it before anything else runs on `db`, since the message is that of the latest
// failure.
Memory_error::t statement_error(const Sqlite::Connection& db, int rc) {
  return database_error(Sqlite::code_name(rc & 0xff) + ": " + db.last_message());
}

Memory_error::t closed_error() { return database_error("MISUSE: the memory database is closed"); }

Memory_result<void> exec_sql(Sqlite::Connection& db, const char* sql) {
  if (!db.is_open()) return std::unexpected(closed_error());
  int rc = db.exec(sql);
  if (rc != Sqlite::kOk) return std::unexpected(statement_error(db, rc));
  return {};
}

Memory_result<Sqlite::Statement> prepare(Sqlite::Connection& db, std::string_view sql, const Binder& bind) {
  if (!db.is_open()) return std::unexpected(closed_error());
  auto stmt = Sqlite::Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(statement_error(db, stmt.error()));
  if (bind) bind(*stmt);
  return std::move(*stmt);
}

Memory_result<void> run_change(Sqlite::Connection& db, std::string_view sql, const Binder& bind) {
  auto stmt = prepare(db, sql, bind);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int rc = stmt->step();
  // An UPDATE or DELETE that matches no row also ends in kDone and counts as success.
  if (rc != Sqlite::kDone) return std::unexpected(database_error(Sqlite::code_name(rc & 0xff)));
  return {};
}

Memory_result<std::vector<Memory_object>> collect_rows(Sqlite::Connection& db, std::string_view sql,
                                                       const Binder& bind) {
  auto stmt = prepare(db, sql, bind);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Memory_object> rows;
  for (;;) {
    int rc = stmt->step();
    if (rc == Sqlite::kDone) return rows;
    // A failure midway discards the rows already read; callers never get a partial list.
    if (rc != Sqlite::kRow) return std::unexpected(database_error(Sqlite::code_name(rc & 0xff)));
    rows.push_back(row_to_memory(*stmt));
  }
}

// Reads by position, so the indexes must stay in step with both kColumns and kMeColumns.
Memory_object row_to_memory(const Sqlite::Statement& stmt) {
  Memory_object m;
  m.id = stmt.column_text(0);
  m.content = stmt.column_text(1);
  m.summary = optional_column(stmt, 2);
  m.scope = optional_column(stmt, 3);
  m.metadata = metadata_of(stmt.column_text(4));
  m.categories = categories_of(stmt.column_text(5));
  m.created_at = stmt.column_double(6);
  m.updated_at = stmt.column_double(7);
  if (stmt.column_type(8) != Sqlite::Column_type::Null) m.last_used_at = stmt.column_double(8);
  m.usage_count = stmt.column_int(9);
  m.source = stmt.column_text(10);
  return m;
}

Memory_result<std::string> metadata_text(const Types::json_pairs& metadata) {
  Json object = Json::object();
  for (const auto& [name, value] : metadata) object.push_back(name, value);
  auto text = object.write();
  if (!text) return std::unexpected(database_error("metadata: " + text.error()));
  return std::move(*text);
}

std::string categories_text(const std::vector<std::string>& categories) {
  Json array = Json::array();
  for (const auto& c : categories) array.push_back(Json(c));
  return array.dump();
}

}  // namespace vey::Vey_memory::Memory_steps
