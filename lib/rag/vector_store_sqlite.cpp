// The SQLite kind of vector store: documents in vs_documents, their vectors
// in the vec0 table vs_items under the same rowid.
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "rag/vector_store_kinds.hpp"

namespace vey::Vector_store {

using Types::error_category;

namespace {

// vec0 takes the number of neighbours from the constraint k = ?, and the join then fetches each
// one's document by the shared rowid. The first parameter is the query in the text form of
// vector_text, the second is k.
constexpr const char* kSearchSql =
    "SELECT d.id, d.content, d.metadata, v.distance \n"
    "FROM vs_items v \n"
    "JOIN vs_documents d ON d.rowid = v.rowid \n"
    "WHERE v.embedding MATCH ? AND k = ? \n"
    "ORDER BY v.distance";

// Internal "SQLite: <what>: <the connection's message>".
error_category failure(const Sqlite::Connection& db, std::string_view what) {
  // The message is the connection's latest one, so this has to be called before anything else runs
  // on the connection. In a return statement that holds even beside a lease, since the returned
  // value is built before the lease's destructor resets the statement.
  return sqlite_error_to_category(fmt::format("{}: {}", what, db.last_message()));
}

std::string metadata_text(const std::optional<Json>& metadata) { return metadata ? metadata->dump() : ""; }

class Sqlite_store final : public t {
 public:
  Sqlite_store(Sqlite::Connection db, std::int64_t dimension) : t(dimension), db_(std::move(db)) {}

  Result<void> add_items(const std::vector<item>& items) override {
    // All lengths are checked before the mutex is taken. An exception raised inside with_write
    // would poison the mutex and make later operations fail; thrown here, it leaves the store
    // usable and the database untouched.
    for (const auto& it : items)
      if (static_cast<std::int64_t>(it.vector.size()) != dimension())
        throw std::invalid_argument(fmt::format("Vector_store.add: vector dimension mismatch (expected {}, got {} for doc {})",
                                                dimension(), it.vector.size(), it.document.id));
    return mutex_.with_write([&] {
      return open() ? in_transaction([&] {
        return for_each_keeping_last_error(items, [&](const item& it) { return add_one(it); });
      })
                    : closed();
    });
  }

  Result<std::vector<hit>> search_nearest(std::span<const double> query, std::int64_t k) override {
    return mutex_.with_read([&]() -> Result<std::vector<hit>> {
      if (!open()) return std::unexpected(closed_error());
      auto prepared = prepare(kSearchSql);
      if (!prepared) return std::unexpected(prepared.error());
      // The lease lives until the lambda returns, so the statement is reset after the last row and
      // also when a step fails halfway. In the latter case the hits gathered so far are dropped
      // and only the error is answered.
      lease stmt(**prepared);
      stmt->bind_text(1, vector_text(query));
      stmt->bind_int(2, k);
      std::vector<hit> hits;
      for (;;) {
        int rc = stmt->step();
        if (rc == Sqlite::kDone) return hits;
        if (rc != Sqlite::kRow) return std::unexpected(failure(db_, "search"));
        hits.push_back(read_hit(*stmt));
      }
    });
  }

  Result<void> delete_ids(const std::vector<std::string>& ids) override {
    return mutex_.with_write([&] {
      return open() ? in_transaction([&] {
        return for_each_keeping_last_error(ids, [&](const std::string& id) { return remove(id); });
      })
                    : closed();
    });
  }

  Result<bool> holds(std::string_view id) override {
    return mutex_.with_read([&]() -> Result<bool> {
      if (!open()) return std::unexpected(closed_error());
      auto rowid = rowid_of(id);
      if (!rowid) return std::unexpected(rowid.error());
      return rowid->has_value();
    });
  }

  void close_store() override {
    mutex_.with_write([&] {
      // The cached statements belong to the connection and must be gone before it closes. The test
      // of open() lets a second close pass without effect.
      statements_.clear();
      if (open()) (void)db_.close();
    });
  }

 private:
  bool open() const { return db_.is_open(); }
  static Result<void> closed() { return std::unexpected(closed_error()); }

  // A statement prepared once per connection and kept; reset (its bindings
  // kept) when the lease ends, so that it is ready for the next use.
  class lease {
   public:
    // Because bindings outlive the reset, a user of a lease must bind every parameter of its
    // statement again; one left out would silently keep the value of the previous use.
    explicit lease(Sqlite::Statement& stmt) : stmt_(stmt) {}
    ~lease() { stmt_.reset(); }
    // A copy would reset the statement a second time, possibly while another holder is stepping
    // through its rows.
    lease(const lease&) = delete;
    lease& operator=(const lease&) = delete;
    Sqlite::Statement* operator->() const { return &stmt_; }
    Sqlite::Statement& operator*() const { return stmt_; }

   private:
    Sqlite::Statement& stmt_;
  };

  Result<Sqlite::Statement*> prepare(const char* sql) {
    // The map compares the addresses of the texts, not their characters, so `sql` must be a string
    // with static lifetime, such as a literal. Equal text at another address would merely be
    // prepared again under its own entry. Map nodes do not move, so a pointer answered here stays
    // valid while other statements are added, until close_store clears the map.
    auto it = statements_.find(sql);
    if (it != statements_.end()) return &it->second;
    auto stmt = Sqlite::Statement::prepare(db_, sql);
    if (!stmt) return std::unexpected(failure(db_, "prepare"));
    return &statements_.emplace(sql, std::move(*stmt)).first->second;
  }

  // Runs `body` in a transaction: committed when it succeeds, rolled back
  // when it or the commit fails.
  template <class F>
  Result<void> in_transaction(F&& body) {
    // When BEGIN fails there is no transaction of ours to undo, so the error is returned without a
    // rollback.
    if (auto begun = exec_sql(db_, "BEGIN TRANSACTION"); !begun) return begun;
    auto result = body();
    if (result && db_.exec("COMMIT") != Sqlite::kOk) result = std::unexpected(failure(db_, "commit"));
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail, so the
    // rollback covers that case too. Its own result is ignored: `result` already holds the error
    // text, taken before ROLLBACK could replace the connection's message.
    if (!result) (void)db_.exec("ROLLBACK");
    return result;
  }

  // One statement that changes rows, run once; `what` names it in the error.
  template <class Bind>
  Result<void> run(const char* sql, std::string_view what, Bind&& bind) {
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    lease stmt(**prepared);
    bind(*stmt);
    if (stmt->step() != Sqlite::kDone) return std::unexpected(failure(db_, what));
    return {};
  }

  // The two layers keep apart what callers treat differently: the Result fails when the lookup
  // itself failed, while an empty optional means that no document has this id. Thus holds answers
  // false, add_one has nothing to replace, and remove has nothing to do.
  Result<std::optional<std::int64_t>> rowid_of(std::string_view id) {
    auto prepared = prepare("SELECT rowid FROM vs_documents WHERE id = ?");
    if (!prepared) return std::unexpected(prepared.error());
    lease stmt(**prepared);
    stmt->bind_text(1, id);
    int rc = stmt->step();
    if (rc == Sqlite::kDone) return std::nullopt;
    if (rc != Sqlite::kRow) return std::unexpected(failure(db_, "lookup"));
    if (stmt->column_type(0) != Sqlite::Column_type::Integer) return std::nullopt;
    return stmt->column_int(0);
  }

  // vec0 neither replaces a row nor accepts a second one of the same rowid,
  // so the vector of a document being replaced is deleted first: otherwise it
  // would stay without its document and take a place among the k nearest.
  Result<void> add_one(const item& it) {
    const doc& d = it.document;
    auto old = rowid_of(d.id);
    if (!old) return std::unexpected(old.error());
    if (*old) {
      auto removed = run("DELETE FROM vs_items WHERE rowid = ?", "vec delete",
                         [&](Sqlite::Statement& s) { s.bind_int(1, **old); });
      if (!removed) return removed;
    }
    // On a known id, REPLACE deletes the old row and inserts a new one, which gets a new rowid
    // because the id column is not the rowid. With rowids 1, 2 and 3 in the table, replacing the
    // document at 1 stores it at 4. The old rowid therefore had to be looked up before this
    // statement.
    auto inserted = run("INSERT OR REPLACE INTO vs_documents (id, content, metadata) VALUES (?, ?, ?)", "doc insert",
                        [&](Sqlite::Statement& s) {
                          s.bind_text(1, d.id);
                          s.bind_text(2, d.content);
                          s.bind_text(3, metadata_text(d.metadata));
                        });
    if (!inserted) return inserted;
    // Read before the insert into vs_items, since a further insert on the connection can change
    // the value. This rowid is the only link between a document and its vector.
    const std::int64_t rowid = db_.last_insert_rowid();
    return run("INSERT OR REPLACE INTO vs_items (rowid, embedding) VALUES (?, ?)", "vec insert",
               [&](Sqlite::Statement& s) {
                 s.bind_int(1, rowid);
                 s.bind_text(2, vector_text(it.vector));
               });
  }

  Result<void> remove(const std::string& id) {
    // The rowid must be found while the document's row still exists, since vs_items knows nothing
    // of the id. If the second delete fails, the caller's transaction restores the vector.
    auto rowid = rowid_of(id);
    if (!rowid) return std::unexpected(rowid.error());
    if (!*rowid) return {};
    auto vector = run("DELETE FROM vs_items WHERE rowid = ?", "vec delete",
                      [&](Sqlite::Statement& s) { s.bind_int(1, **rowid); });
    if (!vector) return vector;
    return run("DELETE FROM vs_documents WHERE id = ?", "doc delete", [&](Sqlite::Statement& s) { s.bind_text(1, id); });
  }

  static hit read_hit(const Sqlite::Statement& stmt) {
    hit h;
    h.document.id = stmt.column_text(0);
    h.document.content = stmt.column_text(1);
    // Metadata that is not text or does not parse is left out without an error, so one bad row
    // does not fail the whole search.
    if (stmt.column_type(2) == Sqlite::Column_type::Text) h.document.metadata = json_string_to_doc(stmt.column_text(2));
    auto type = stmt.column_type(3);
    double distance =
        type == Sqlite::Column_type::Float || type == Sqlite::Column_type::Integer ? stmt.column_double(3) : 0.0;
    // Cosine distance runs from 0 to 2, so scores run from 1 down to -1: a distance of 0.25 gives
    // 0.75, and one of 1.5 gives -0.5.
    h.score = 1.0 - distance;
    return h;
  }

  Fiber_mutex mutex_;
  // Declared before the statements because members are destroyed in reverse order: a store dropped
  // without close_store still finalizes its statements before the connection goes.
  Sqlite::Connection db_;  // guarded by mutex_; closed by close_store
  // Prepared statements by their (constant) SQL text; guarded by mutex_ and
  // finalized before db_ closes.
  std::map<const char*, Sqlite::Statement> statements_;
};

}  // namespace

std::shared_ptr<t> make_sqlite_store(Sqlite::Connection db, std::int64_t dimension) {
  return std::make_shared<Sqlite_store>(std::move(db), dimension);
}

Result<void> exec_sql(Sqlite::Connection& db, const std::string& sql) {
  int rc = db.exec(sql.c_str());
  if (rc == Sqlite::kOk) return {};
  // An extended result code keeps the primary code in its low byte, and the mask names that one:
  // 1555 (a primary key violation) & 0xff is 19, the general constraint code.
  return std::unexpected(sqlite_error_to_category(fmt::format("{}: {}", Sqlite::code_name(rc & 0xff), db.last_message())));
}

Result<void> load_extension(Sqlite::Connection& db, const std::string& path) {
  auto loaded = db.load_extension(path);
  if (loaded) return {};
  using Kind = Sqlite::Connection::Extension_error::Kind;
  if (loaded.error().kind == Kind::Load_failed)
    return std::unexpected(sqlite_error_to_category("load_extension failed: " + loaded.error().message));
  return std::unexpected(
      error_category::Internal{"enable_load_extension returned false \u2014 SQLITE_OMIT_LOAD_EXTENSION"});
}

Result<void> init_schema(Sqlite::Connection& db, std::int64_t dimension) {
  // The dimension becomes part of the SQL text because a column type cannot be a bound parameter;
  // 384 gives float[384]. IF NOT EXISTS lets an existing database be opened again with its rows
  // kept.
  for (const std::string& sql :
       {std::string("CREATE TABLE IF NOT EXISTS vs_documents (\n  id TEXT PRIMARY KEY,\n  content TEXT NOT NULL,\n"
                    "  metadata TEXT)"),
        fmt::format("CREATE VIRTUAL TABLE IF NOT EXISTS vs_items USING vec0(\n  embedding float[{}] "
                    "distance_metric=cosine)",
                    dimension),
        std::string("CREATE INDEX IF NOT EXISTS idx_vs_doc_id ON vs_documents(id)")})
    if (auto done = exec_sql(db, sql); !done) return done;
  return {};
}

Result<std::shared_ptr<t>> create(const std::string& path, const std::string& extension_path,
                                  std::int64_t dimension) {
  auto db = Sqlite::Connection::open(path);
  if (!db) return std::unexpected(error_category::Internal{db.error()});
  // The extension has to be loaded first: it registers the vec0 module, without which the virtual
  // table cannot be created.
  if (auto loaded = load_extension(*db, extension_path); !loaded) return std::unexpected(loaded.error());
  if (auto schema = init_schema(*db, dimension); !schema) return std::unexpected(schema.error());
  return make_sqlite_store(std::move(*db), dimension);
}

}  // namespace vey::Vector_store
