// Steps shared by the state database's operations (private to lib/storage).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/error.hpp"
#include "platform/json.hpp"
#include "sqlite/sqlite.hpp"
#include "storage/persistence_service.hpp"

namespace vey::Storage_steps {

// The code reported for a handle that has been closed.
inline constexpr int kMisuse = 21;

// Internal "SQLite error: <code name>".
Types::error_category exec_error(int rc);

using Binder = std::function<void(Sqlite::Statement&)>;
using Row_reader = std::function<Result<void>(const Sqlite::Statement&)>;

// Prepares `sql`, binds, steps once: kRow or kDone is success, anything
// else (the prepare's code included) is Internal "<context>: <code name>".
Result<void> run_change(Sqlite::Connection& db, std::string_view sql, std::string_view context, const Binder& bind);

// Prepares `sql`, binds and hands every row to `on_row` until kDone; an error
// of `on_row` ends the walk with that error, any other step code gives
// Internal "<context>: <code name>".
Result<void> for_each_row(Sqlite::Connection& db, std::string_view sql, std::string_view context,
                          const Binder& bind, const Row_reader& on_row);

// The text in the first column of the row of `sql` whose one parameter is
// `key` (none: no row); errors as for_each_row's.
Result<std::optional<std::string>> text_by_key(Sqlite::Connection& db, std::string_view sql,
                                               std::string_view context, const std::string& key);

// The compact text of a value; a value the writer refuses (a non-finite
// float) gives Internal "<context>: <the writer's message>".
Result<std::string> compact(const Json& value, std::string_view context);

// Internal "<context>: <text>".
Types::error_category internal(std::string_view context, std::string_view text);

// Levels that the stored forms of checkpoints and definitions add around the
// values they hold ({"variables": [["name", value]]}), on top of what the
// reader admits in a value.
inline constexpr int kStoredWrapping = 3;

// Reads a stored JSON text (a checkpoint, a definition): values as deep as
// the reader admits anywhere else read back inside it.
std::expected<Json, std::string> parse_stored(std::string_view text);

// The context of a definition's upsert ("workflow_def upsert: <code name>").
inline constexpr std::string_view kDefinitionUpsert = "workflow_def upsert";

// Stores the compact JSON text of a definition under its id, saved at `now`,
// replacing the stored one as `replaces` allows (definition_write): false,
// with nothing changed, when it does not.
Result<bool> upsert_definition(Sqlite::Connection& db, const std::string& workflow_id, std::string_view text,
                               const std::optional<stored_definition>& replaces, double now);


// Stores the text of a run's definition under its digest unless a text of
// that digest is stored (errors: "Workflow state upsert: <code name>").
Result<void> store_definition_text(Sqlite::Connection& db, const run_definition& definition);

// Sets the definition id of every suspended run stored without one (rows of
// the previous schema) from its checkpoint, in one transaction; a checkpoint
// that does not read leaves the row as it is.
Result<void> fill_definition_ids(Sqlite::Connection& db);

}  // namespace vey::Storage_steps
