// Steps shared by the memory store's files (private to lib/memory).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory.hpp"
#include "sqlite/sqlite.hpp"

namespace vey::Vey_memory::Memory_steps {

// The column list of every read, plain and prefixed for joins.
inline constexpr const char* kColumns =
    "ext_id, content, summary, scope, metadata, categories, created_at, updated_at, last_used_at, usage_count, source";
inline constexpr const char* kMeColumns =
    "me.ext_id, me.content, me.summary, me.scope, me.metadata, me.categories, me.created_at, me.updated_at, "
    "me.last_used_at, me.usage_count, me.source";

inline constexpr const char* kInsert =
    "INSERT INTO memory_entries (ext_id, content, summary, scope, metadata, categories, created_at, updated_at, "
    "source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The full-text table's tokenizer, as its CREATE statement names it.
inline constexpr const char* kFtsTokenizer = "porter unicode61";

inline constexpr const char* kDeleteByExtId = "DELETE FROM memory_entries WHERE ext_id = ?";

using Binder = std::function<void(Sqlite::Statement&)>;

inline Memory_error::t database_error(std::string text) { return Memory_error::Database_error{std::move(text)}; }

// "<CODE>: <SQLite's message>" for a statement that did not run.
Memory_error::t statement_error(const Sqlite::Connection& db, int rc);

// Runs `sql` whole; Database_error "<CODE>: <message>".
Memory_result<void> exec_sql(Sqlite::Connection& db, const char* sql);

// Prepares `sql` and binds; a refused prepare is statement_error.
Memory_result<Sqlite::Statement> prepare(Sqlite::Connection& db, std::string_view sql, const Binder& bind);

// Prepares, binds and steps once: only kDone is success; a step's failure
// is Database_error with the code name.
Memory_result<void> run_change(Sqlite::Connection& db, std::string_view sql, const Binder& bind);

// Every row of the query as a memory (columns in kColumns order), in query
// order; a step's failure is Database_error with the code name.
Memory_result<std::vector<Memory_object>> collect_rows(Sqlite::Connection& db, std::string_view sql,
                                                       const Binder& bind);

Memory_object row_to_memory(const Sqlite::Statement& stmt);

// The compact JSON texts stored in the metadata and categories columns; a
// non-finite number in the metadata is Database_error "metadata: <why>".
Memory_result<std::string> metadata_text(const Types::json_pairs& metadata);
std::string categories_text(const std::vector<std::string>& categories);

// A database that is closed answers this.
Memory_error::t closed_error();

}  // namespace vey::Vey_memory::Memory_steps
