// Opening the memory store: the FTS5 probe, the file, the vector extension
// and the schema; closing it.
#include "memory/sqlite_memory.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "memory/sqlite_memory_steps.hpp"
#include "platform/log.hpp"

namespace vey::Vey_memory {

using namespace Memory_steps;

namespace {

// Run in this order on every open, so each statement must do nothing when its object exists; for
// the same reason an edit to a definition here does not alter files that already have it. The FTS
// table is an external content table: it reads its text from memory_entries by id, and only the
// triggers keep the index in step. Its 'delete' command must be given the old column values, or
// stale terms stay in the index; an update is therefore a 'delete' with the old row followed by an
// insert of the new.
constexpr const char* kBaseSchema[] = {
    "CREATE TABLE IF NOT EXISTS memory_entries (id            INTEGER PRIMARY KEY AUTOINCREMENT,"
    "ext_id        TEXT NOT NULL UNIQUE,content       TEXT NOT NULL,summary       TEXT,scope         TEXT,"
    "metadata      TEXT NOT NULL DEFAULT '{}',categories    TEXT NOT NULL DEFAULT '[]',"
    "created_at    REAL NOT NULL,updated_at    REAL NOT NULL,last_used_at  REAL,"
    "usage_count   INTEGER NOT NULL DEFAULT 0,source        TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS idx_memory_scope ON memory_entries(scope, updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memory_ext_id ON memory_entries(ext_id)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS memory_entries_fts USING fts5(content, summary, scope,"
    "content='memory_entries', content_rowid='id',tokenize='porter unicode61')",
    "CREATE TRIGGER IF NOT EXISTS memory_ai AFTER INSERT ON memory_entries BEGIN\n"
    "INSERT INTO memory_entries_fts(rowid, content, summary, scope)\n"
    "VALUES (new.id, new.content, new.summary, new.scope);\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS memory_ad AFTER DELETE ON memory_entries BEGIN\n"
    "INSERT INTO memory_entries_fts(memory_entries_fts, rowid, content, summary, scope)\n"
    "VALUES ('delete', old.id, old.content, old.summary, old.scope);\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS memory_au AFTER UPDATE ON memory_entries BEGIN\n"
    "INSERT INTO memory_entries_fts(memory_entries_fts, rowid, content, summary, scope)\n"
    "VALUES ('delete', old.id, old.content, old.summary, old.scope);\n"
    "INSERT INTO memory_entries_fts(rowid, content, summary, scope)\n"
    "VALUES (new.id, new.content, new.summary, new.scope);\n"
    "END",
};

// A vector shares the rowid of its memory and goes when the memory is deleted or its content is
// set. Nothing is embedded again here, so after such an update the row has no vector until one is
// inserted. Updates that do not set content leave the vector alone.
constexpr const char* kVectorTriggers[] = {
    "CREATE TRIGGER IF NOT EXISTS memory_entries_vec_ad\n"
    "AFTER DELETE ON memory_entries BEGIN\n"
    "DELETE FROM memory_entries_vec WHERE rowid = OLD.id;\n"
    "END",
    "CREATE TRIGGER IF NOT EXISTS memory_entries_vec_au\n"
    "AFTER UPDATE OF content ON memory_entries BEGIN\n"
    "DELETE FROM memory_entries_vec WHERE rowid = OLD.id;\n"
    "END",
};

// Creating a throwaway table is the test itself. The caller's connection should be a scratch one,
// since the table is really made and then dropped.
Memory_result<void> check_fts5(Sqlite::Connection& db) {
  if (db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS _fts5_check USING fts5(x);") != Sqlite::kOk)
    return std::unexpected(Memory_error::Fts5_unavailable{"this SQLite build lacks FTS5 support"});
  (void)db.exec("DROP TABLE IF EXISTS _fts5_check;");
  return {};
}

// Uses an in-memory database so that the probe neither creates nor touches the user's file.
Memory_result<void> probe_fts5() {
  auto db = Sqlite::Connection::open(":memory:");
  if (!db) return std::unexpected(Memory_error::Fts5_unavailable{"this SQLite build lacks FTS5 support"});
  return check_fts5(*db);
}

// A failure here is not fatal to create, which keeps the error only to explain its warning.
Memory_result<void> load_vec_extension(Sqlite::Connection& db) {
  auto path = Sqlite_memory::resolve_vec_extension_path();
  if (!path) return std::unexpected(database_error("vec0 extension not found in known locations"));
  auto loaded = db.load_extension(*path);
  if (loaded) return {};
  using Kind = Sqlite::Connection::Extension_error::Kind;
  switch (loaded.error().kind) {
    case Kind::Enable_refused:
      return std::unexpected(database_error("enable_load_extension returned false — SQLITE_OMIT_LOAD_EXTENSION"));
    case Kind::Unsupported:
      return std::unexpected(database_error("enable_load_extension not supported on this SQLite build"));
    case Kind::Load_failed: break;
  }
  return std::unexpected(database_error("load_extension failed: " + loaded.error().message));
}

// Looks only at the schema table, so it finds a virtual table even when the module behind it is
// not loaded. A statement that cannot be prepared counts as "no such table".
bool has_table(Sqlite::Connection& db, const char* name) {
  auto stmt = prepare(db, "SELECT 1 FROM sqlite_master WHERE name = ?",
                      [&](Sqlite::Statement& s) { s.bind_text(1, name); });
  return stmt && stmt->step() == Sqlite::kRow;
}

// The base schema, then the vec0 table and its triggers when the extension
// is loaded. True when the vector table is usable.
Memory_result<bool> init_schema(Sqlite::Connection& db, std::int64_t dimension, bool extension_loaded) {
  (void)db.exec("BEGIN");
  // SQLite's schema changes are transactional, so a failure at any later step takes back every
  // table, index and trigger made since BEGIN.
  auto fail = [&](Memory_error::t error) -> Memory_result<bool> {
    (void)db.exec("ROLLBACK");
    return std::unexpected(std::move(error));
  };
  for (const char* sql : kBaseSchema)
    if (auto r = exec_sql(db, sql); !r) return fail(std::move(r.error()));
  // Without the extension the statement fails, or (for a file made with it)
  // finds the table and does nothing; either way the file keeps what it has.
  auto vec = fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS memory_entries_vec USING vec0(\nembedding float[{}] distance_metric=cosine)",
      dimension);
  // The test for the extension comes first, so without it the vec0 statement is not run. A vec0
  // statement that fails is no error either: the base schema is committed and the answer is false.
  // With dimension 1536 the column reads "embedding float[1536]"; a table that already exists
  // keeps the dimension it was made with.
  if (!extension_loaded || !exec_sql(db, vec.c_str())) {
    (void)db.exec("COMMIT");
    return false;
  }
  // Reached only when the vec0 table is there. Triggers naming a missing table would make every
  // delete from memory_entries fail.
  for (const char* sql : kVectorTriggers)
    if (auto r = exec_sql(db, sql); !r) return fail(std::move(r.error()));
  if (auto r = exec_sql(db, "COMMIT"); !r) return fail(std::move(r.error()));
  return true;
}

// Adds a slash only where one is missing, and an empty directory gives `rest` alone: "../lib/ffi/"
// and "vec0.so" give "../lib/ffi/vec0.so".
std::string join(std::string_view dir, std::string_view rest) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += rest;
  return path;
}

// Follows symbolic links and does not throw: a path that cannot be examined counts as missing, and
// a directory is refused.
bool file_exists(const std::string& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// /proc/self/exe exists on Linux; where it cannot be read the result is empty, and
// vec_extension_candidates then leaves out the two paths beside the executable.
std::string executable_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

std::string extension_file_name() {
#if defined(_WIN32)
  return "vec0.dll";
#else
  std::error_code ec;
  // Tells macOS from other Unix systems at run time by this directory; an error counts as "not
  // there" and gives the .so name.
  return std::filesystem::is_directory("/System/Library", ec) ? "vec0.dylib" : "vec0.so";
#endif
}

}  // namespace

// The order is the order of preference. It touches no file: "/opt/bin" and "vec0.so" give
// /opt/bin/vec0.so, /opt/bin/../lib/ffi/vec0.so, then the two under /usr/local.
std::vector<std::string> Sqlite_memory::vec_extension_candidates(std::string_view exe_dir,
                                                                 std::string_view file_name) {
  std::vector<std::string> paths;
  if (!exe_dir.empty()) {
    paths.push_back(join(exe_dir, file_name));
    paths.push_back(join(exe_dir, join("../lib/ffi/", file_name)));
  }
  paths.push_back(join("/usr/local/lib/vey", file_name));
  paths.push_back(join("/usr/local/share/vey", file_name));
  return paths;
}

std::optional<std::string> Sqlite_memory::resolve_vec_extension_path() {
  // A variable that names no existing file is passed over without a message, and the search goes
  // on with the candidates.
  if (const char* env = std::getenv("VEY_VEC_EXTENSION_PATH"); env && file_exists(env)) return std::string(env);
  for (auto& path : vec_extension_candidates(executable_directory(), extension_file_name()))
    if (file_exists(path)) return std::move(path);
  return std::nullopt;
}

// The steps depend on their order: the FTS5 probe before the file is opened, so a build without it
// leaves no new file behind; the extension before the schema, since the vec0 table needs its
// module; and the store object last, once nothing can fail with an error result.
Memory_result<std::shared_ptr<Sqlite_memory>> Sqlite_memory::create(const std::string& path, std::int64_t dimension,
                                                                    embedding_function embed) {
  if (dimension <= 0) throw std::invalid_argument("Sqlite_memory.create: dimension must be positive");
  if (auto fts = probe_fts5(); !fts) return std::unexpected(std::move(fts.error()));

  auto db = Sqlite::Connection::open(path);
  if (!db) return std::unexpected(database_error(db.error()));
  // Set before the first statements that may need a lock, so that another process using the file
  // makes them wait instead of failing at once.
  db->set_busy_timeout(kBusyTimeoutMs);
  (void)db->exec("PRAGMA journal_mode=WAL;");
  auto extension = load_vec_extension(*db);
  auto schema = init_schema(*db, dimension, extension.has_value());
  if (!schema) {
    db->close();
    auto& error = schema.error();
    // Takes the bare text out of a Database_error. Wrapping the result of to_string would show
    // "database error: " twice when the new error is printed.
    auto* text = std::get_if<Memory_error::Database_error>(&error);
    return std::unexpected(database_error(text ? text->text : Memory_error::to_string(error)));
  }
  // Warns only when the file really holds vectors that cannot be used now; a file without them
  // opens silently in full-text mode.
  if (!extension && has_table(*db, "memory_entries_vec"))
    Log::warn("Sqlite_memory: " + path + " holds vector embeddings but the vector extension is unavailable (" +
              Memory_error::to_string(extension.error()) + "); searching by full text only");
  auto store = std::make_shared<Sqlite_memory>(std::move(*db), dimension, std::move(embed));
  // Set after construction and before the store is handed out, so no other thread can see it
  // change and has_vector_table can read it without the mutex.
  store->vector_table_ = *schema;
  return store;
}

// Runs no SQL: the connection must already have been through init_schema, as create does. A store
// built directly keeps vector_table_ false.
Sqlite_memory::Sqlite_memory(Sqlite::Connection db, std::int64_t dimension, embedding_function embed)
    : db_(std::move(db)), dimension_(dimension), embed_(std::move(embed)) {}

void Sqlite_memory::close() {
  Sqlite::close_when_idle(mutex_, db_, "Sqlite_memory: db_close failed: database was busy");
}

}  // namespace vey::Vey_memory
