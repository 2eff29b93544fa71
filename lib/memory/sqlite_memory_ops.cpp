// Adding, changing, reading and listing memories, and the service record.
#include <fmt/format.h>

#include "memory/sqlite_memory.hpp"
#include "memory/sqlite_memory_steps.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "platform/uuid.hpp"

namespace vey::Vey_memory {

using namespace Memory_steps;

namespace {

// The memory as the INSERT of add stores it.
struct Row {
  // References, so a Row must not outlive the memory and id it was built from; it is meant to be
  // made in the call to insert_row.
  const std::string& id;
  const Memory_object& m;
  double updated_at;
};

// Binds nine values whose positions must match the placeholders of kInsert. The memory's
// last_used_at and usage_count are not among them, so whatever the argument holds there does not
// reach the row. The metadata is turned into text first, so a failure there stops before any SQL
// runs.
Memory_result<void> insert_row(Sqlite::Connection& db, const Row& row) {
  auto metadata = metadata_text(row.m.metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return run_change(db, kInsert, [&](Sqlite::Statement& s) {
    s.bind_text(1, row.id);
    s.bind_text(2, row.m.content);
    s.bind_optional_text(3, row.m.summary);
    s.bind_optional_text(4, row.m.scope);
    s.bind_text(5, *metadata);
    s.bind_text(6, categories_text(row.m.categories));
    s.bind_double(7, row.m.created_at);
    s.bind_double(8, row.updated_at);
    s.bind_text(9, row.m.source);
  });
}

// Every field of the memory, its id included, with updated_at as given.
Memory_result<void> insert_whole(Sqlite::Connection& db, const Memory_object& m, double updated_at) {
  auto metadata = metadata_text(m.metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  return run_change(db,
                    "INSERT INTO memory_entries (ext_id, content, summary, scope, metadata, categories, created_at, "
                    "updated_at, last_used_at, usage_count, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    [&](Sqlite::Statement& s) {
                      s.bind_text(1, m.id);
                      s.bind_text(2, m.content);
                      s.bind_optional_text(3, m.summary);
                      s.bind_optional_text(4, m.scope);
                      s.bind_text(5, *metadata);
                      s.bind_text(6, categories_text(m.categories));
                      s.bind_double(7, m.created_at);
                      s.bind_double(8, updated_at);
                      // An unset time is stored as NULL, not 0, because list_all_locked sorts on
                      // NULL to put never-used memories last.
                      if (m.last_used_at)
                        s.bind_double(9, *m.last_used_at);
                      else
                        s.bind_null(9);
                      s.bind_int(10, m.usage_count);
                      s.bind_text(11, m.source);
                    });
}

// Deleting an id that has no row succeeds. update and upsert rely on this to add a new memory;
// delete_ looks at the change count to tell the difference.
Memory_result<void> delete_by_ext_id(Sqlite::Connection& db, const std::string& id) {
  return run_change(db, kDeleteByExtId, [&](Sqlite::Statement& s) { s.bind_text(1, id); });
}

}  // namespace

// The caller must hold the mutex in write mode and must not be inside another transaction, since
// SQLite refuses a nested BEGIN. The template is defined in this source file, so only code here
// can use it.
template <class T, class F>
Memory_result<T> Sqlite_memory::in_transaction(F&& body) {
  // IMMEDIATE takes the database's write lock at the start, so a conflict with another connection
  // shows before `body` has done any work, not halfway through.
  if (auto begun = exec_sql(db_, "BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  // Starts as a success holding a default T, so T must be default constructible; the value is
  // replaced by what `body` returns.
  Memory_result<T> outcome;
  // The rollback comes before the exception goes on to the mutex wrapper, so the connection is not
  // left inside an open transaction.
  try {
    outcome = body();
  } catch (...) {
    (void)db_.exec("ROLLBACK");
    throw;
  }
  if (outcome) {
    // A failed COMMIT replaces the success of `body`, so the caller is not told that a memory was
    // stored when it was not.
    if (auto committed = exec_sql(db_, "COMMIT"); !committed) outcome = std::unexpected(std::move(committed.error()));
  }
  // A refused COMMIT leaves the transaction open: end it here.
  if (!outcome && db_.in_transaction()) (void)db_.exec("ROLLBACK");
  return outcome;
}

// Best effort: it returns nothing, and a failure leaves the memory stored without a vector.
// Callers must test embed_ first, since calling an empty std::function throws.
void Sqlite_memory::insert_embedding(std::int64_t row_id, const std::string& content) {
  auto vectors = embed_({content});
  if (!vectors) {
    Log::warn("Sqlite_memory: embedding generation failed: " + vectors.error());
    return;
  }
  // An empty answer is skipped without a log line.
  if (vectors->empty() || vectors->front().empty()) return;
  const auto& vector = vectors->front();
  // The vector must have exactly the dimension given to create: with 1536 expected, one of 768 is
  // logged and dropped.
  if (static_cast<std::int64_t>(vector.size()) != dimension_) {
    Log::warn(fmt::format("Sqlite_memory: embedding dimension mismatch (expected {}, got {}), skipping", dimension_,
                          vector.size()));
    return;
  }
  // Four bytes per component, so 1536 components make 6144 bytes. The result of the INSERT is
  // dropped on purpose: on a store without the vec0 table it fails, and the memory must still
  // count as stored.
  std::string blob = float_array_to_blob(vector);
  (void)run_change(db_, "INSERT OR IGNORE INTO memory_entries_vec(rowid, embedding) VALUES (?, ?)",
                   [&](Sqlite::Statement& s) {
                     // The same number as memory_entries.id; the vector triggers find the row to
                     // delete by it.
                     s.bind_int(1, row_id);
                     s.bind_blob(2, blob);
                   });
}

Memory_result<Memory_object> Sqlite_memory::add(const std::string& content, const std::optional<std::string>& summary,
                                                 const std::optional<std::string>& scope,
                                                 const Types::json_pairs& metadata,
                                                 const std::vector<std::string>& categories,
                                                 const std::string& source) {
  // No explicit transaction: the row is committed by its own INSERT before the embedding function
  // is called, so a slow or failing embedding cannot undo it.
  return writing([&]() -> Memory_result<Memory_object> {
    Memory_object m{.id = Uuid::v4(),
                    .content = content,
                    .summary = summary,
                    .scope = scope,
                    .metadata = metadata,
                    .categories = categories,
                    .created_at = Clock::now(),
                    .updated_at = 0,
                    .last_used_at = std::nullopt,
                    .usage_count = 0,
                    .source = source};
    // Copied from the first reading of the clock, so a new memory has exactly equal times.
    m.updated_at = m.created_at;
    if (auto r = insert_row(db_, Row{m.id, m, m.updated_at}); !r) return std::unexpected(std::move(r.error()));
    // The rowid is read right after the INSERT, as an argument, before the embedding function runs
    // or another insert changes it.
    if (embed_) insert_embedding(db_.last_insert_rowid(), content);
    return m;
  });
}

// The old id is gone afterwards, so a caller must go on with the id in the answer. No embedding is
// made, and deleting the old row drops its vector, so the new row is found by full text only.
Memory_result<Memory_object> Sqlite_memory::update(const Memory_object& object) {
  return writing([&]() {
    return in_transaction<Memory_object>([&]() -> Memory_result<Memory_object> {
      Memory_object stored = object;
      stored.id = Uuid::v4();
      stored.updated_at = Clock::now();
      if (auto r = delete_by_ext_id(db_, object.id); !r) return std::unexpected(std::move(r.error()));
      // The row starts unused (the INSERT of add); the answer keeps the
      // argument's usage.
      if (auto r = insert_row(db_, Row{stored.id, stored, stored.updated_at}); !r)
        return std::unexpected(std::move(r.error()));
      return stored;
    });
  });
}

// created_at, last_used_at and usage_count come from the argument, not from the row being
// replaced. The embedding function runs inside the transaction: the database's write lock is held
// meanwhile, and an exception from it brings the old row back.
Memory_result<Memory_object> Sqlite_memory::upsert(const Memory_object& object) {
  return writing([&]() {
    return in_transaction<Memory_object>([&]() -> Memory_result<Memory_object> {
      Memory_object stored = object;
      stored.updated_at = Clock::now();
      // Must come before the insert: ext_id is UNIQUE, so the same id cannot be stored twice. The
      // replacement gets a new integer row id, which is why its vector is inserted again below.
      if (auto r = delete_by_ext_id(db_, object.id); !r) return std::unexpected(std::move(r.error()));
      if (auto r = insert_whole(db_, stored, stored.updated_at); !r) return std::unexpected(std::move(r.error()));
      if (embed_) insert_embedding(db_.last_insert_rowid(), stored.content);
      return stored;
    });
  });
}

Memory_result<void> Sqlite_memory::delete_(const std::string& id) {
  return writing([&]() -> Memory_result<void> {
    if (auto r = delete_by_ext_id(db_, id); !r) return r;
    // Read straight after the delete, since the next changing statement would overwrite the count.
    if (db_.changes() == 0) return std::unexpected(database_error("not found"));
    return {};
  });
}

// Does not raise the usage count. An unknown id is a success with an empty optional, unlike
// delete_, which reports an error.
Memory_result<std::optional<Memory_object>> Sqlite_memory::get(const std::string& id) {
  return reading([&]() -> Memory_result<std::optional<Memory_object>> {
    auto rows = collect_rows(db_, fmt::format("SELECT {} FROM memory_entries WHERE ext_id = ?", kColumns),
                             [&](Sqlite::Statement& s) { s.bind_text(1, id); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  });
}

// The caller must hold the mutex; list_all takes it.
Memory_result<std::vector<Memory_object>> Sqlite_memory::list_all_locked(const std::optional<std::string>& scope,
                                                                         std::int64_t limit) {
  // The usage count decides only between equal times: memories used at 200 and 100 come first,
  // then the never-used ones, where ties are common. SQLite takes a negative LIMIT as no limit,
  // and 0 gives no rows.
  constexpr const char* order = "ORDER BY last_used_at DESC NULLS LAST, usage_count DESC LIMIT ?";
  if (!scope)
    return collect_rows(db_, fmt::format("SELECT {} FROM memory_entries {}", kColumns, order),
                        [&](Sqlite::Statement& s) { s.bind_int(1, limit); });
  // The scope is compared exactly, so memories without one appear only in the list without a
  // scope. Here the scope is parameter 1 and the limit moves to 2.
  return collect_rows(db_, fmt::format("SELECT {} FROM memory_entries WHERE scope = ? {}", kColumns, order),
                      [&](Sqlite::Statement& s) {
                        s.bind_text(1, *scope);
                        s.bind_int(2, limit);
                      });
}

Memory_result<std::vector<Memory_object>> Sqlite_memory::list_all(const std::optional<std::string>& scope,
                                                                  std::int64_t limit) {
  return reading([&] { return list_all_locked(scope, limit); });
}

// Takes the mutex only through list_all; the text is then built from its own copies with the mutex
// free. An error and an empty store both give "", so callers cannot tell them apart.
std::string Sqlite_memory::render_index(std::int64_t limit, const std::optional<std::string>& scope) {
  auto entries = list_all(scope, limit);
  if (!entries) return {};
  std::string out;
  std::int64_t lines = 0;
  for (const auto& m : *entries) {
    // Matters for a negative limit, where the query returns every row: 0 >= -1 stops the loop at
    // once and the text stays empty.
    if (lines++ >= limit) break;
    std::string scope_part = m.scope ? " [" + *m.scope + "]" : "";
    std::string category_part = m.categories.empty() ? "" : fmt::format(" ({})", fmt::join(m.categories, ", "));
    // A summary that is set wins even when it is empty. The view points into the entry, which
    // lives until the line is formatted.
    std::string_view gist = m.summary ? std::string_view(*m.summary) : Utf8::prefix(m.content, 80);
    // A memory m1 with scope work and categories a and b gives "- m1 [work] (a, b) — " and the
    // gist; without scope and categories both parts vanish with their leading spaces.
    out += fmt::format("- {}{}{} \u2014 {}\n", m.id, scope_part, category_part, gist);
  }
  return out;
}

// Each function in the record holds its own shared_ptr, so the store lives as long as the record
// or any copied function does. The close function closes only the database; the store object
// stays, and later calls still reach it.
Memory_result<Memory_service> Sqlite_memory::make_service(const std::string& path, std::int64_t dimension,
                                                          embedding_function embed) {
  auto created = create(path, dimension, std::move(embed));
  if (!created) return std::unexpected(std::move(created.error()));
  std::shared_ptr<Sqlite_memory> store = std::move(*created);
  Memory_service s;
  s.add = [store](const auto& content, const auto& summary, const auto& scope, const auto& metadata,
                  const auto& categories, const auto& source) {
    return store->add(content, summary, scope, metadata.value_or(Types::json_pairs{}),
                      categories.value_or(std::vector<std::string>{}), source.value_or(""));
  };
  // An absent limit means 5 results here, but 50 in list_all and render_index.
  s.search = [store](const auto& mode, const auto& scope, const auto& limit, const std::string& query) {
    return store->search(mode, scope, limit.value_or(5), query);
  };
  s.update = [store](const Memory_object& m) { return store->update(m); };
  s.delete_ = [store](const std::string& id) { return store->delete_(id); };
  s.list_all = [store](const auto& scope, const auto& limit) { return store->list_all(scope, limit.value_or(50)); };
  s.get = [store](const std::string& id) { return store->get(id); };
  s.upsert = [store](const Memory_object& m) { return store->upsert(m); };
  s.close = [store] { store->close(); };
  s.render_index = [store](const auto& limit, const auto& scope) {
    return store->render_index(limit.value_or(50), scope);
  };
  return s;
}

}  // namespace vey::Vey_memory
