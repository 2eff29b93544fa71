// Opening, schema, pruning, closing and transactions of the state database.
#include "storage/sqlite_persistence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"
#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

namespace {

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS events (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  task_id TEXT NOT NULL,\n"
    "  payload TEXT NOT NULL,\n"
    "  timestamp REAL NOT NULL,\n"
    "  idempotency_key TEXT UNIQUE NOT NULL,\n"
    "  session_id TEXT NOT NULL DEFAULT '',\n"
    "  actions_json TEXT\n"
    ")",
    "CREATE TABLE IF NOT EXISTS task_states (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  state TEXT NOT NULL,\n"
    "  updated_at REAL NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS workflow_states (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  workflow_id TEXT NOT NULL,\n"
    "  status TEXT NOT NULL,\n"
    "  checkpoint TEXT,\n"
    "  updated_at REAL NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS conversations (\n"
    "  session_id TEXT PRIMARY KEY,\n"
    "  messages_json TEXT NOT NULL,\n"
    "  metadata_json TEXT NOT NULL,\n"
    "  updated_at REAL NOT NULL,\n"
    "  turn_count INTEGER NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS workflow_definitions (\n"
    "  workflow_id TEXT PRIMARY KEY,\n"
    "  def_json TEXT NOT NULL,\n"
    "  updated_at REAL NOT NULL\n"
    ")",
    "CREATE TABLE IF NOT EXISTS approvals (\n"
    "  run_id TEXT PRIMARY KEY,\n"
    "  agent_id TEXT NOT NULL,\n"
    "  payload TEXT NOT NULL,\n"
    "  created_at REAL NOT NULL,\n"
    "  expires_at REAL NOT NULL\n"
    ")",
    // The definitions workflow runs run, once per distinct text, named by
    // their runs' rows.
    "CREATE TABLE IF NOT EXISTS workflow_definition_texts (\n"
    "  digest TEXT PRIMARY KEY,\n"
    "  def_json TEXT NOT NULL\n"
    ")",
};

struct Migration {
  const char* table;
  const char* column;
  const char* declaration;
};

constexpr Migration kMigrations[] = {
    {"events", "session_id", "TEXT NOT NULL DEFAULT ''"},
    {"events", "actions_json", "TEXT"},
    {"events", "scope", "TEXT"},
    {"conversations", "scope", "TEXT"},
    // A run's suspensions counted, so that a claim names the one it takes;
    // the definition a suspended run resumes into, found by index; who holds
    // a run claimed for a resume; the digest of the definition text a run
    // runs.
    {"workflow_states", "suspension", "INTEGER NOT NULL DEFAULT 0"},
    {"workflow_states", "definition_id", "TEXT"},
    {"workflow_states", "claim_holder", "TEXT"},
    {"workflow_states", "definition_digest", "TEXT"},
};

constexpr const char* kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_events_task_id ON events(task_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_events_session_id ON events(session_id, timestamp)",
    "CREATE INDEX IF NOT EXISTS idx_events_scope ON events(scope)",
    "CREATE INDEX IF NOT EXISTS idx_conversations_scope ON conversations(scope)",
    "CREATE INDEX IF NOT EXISTS conv_updated ON conversations(updated_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_approvals_expires ON approvals(expires_at)",
    "CREATE INDEX IF NOT EXISTS idx_approvals_agent ON approvals(agent_id)",
    "CREATE INDEX IF NOT EXISTS idx_workflow_states_waiting ON workflow_states(definition_id) "
    "WHERE status = 'suspended'",
};

// One statement with the cutoff bound (not printed into it), stepped once.
// Error: its SQLite code.
std::expected<int, int> step_with_cutoff(Sqlite::Connection& db, const char* sql, double cutoff) {
  auto stmt = Sqlite::Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_double(1, cutoff);
  int rc = stmt->step();
  if (rc != Sqlite::kDone && rc != Sqlite::kRow) return std::unexpected(rc);
  return rc;
}

// Deletes the events older than `max_age` seconds (none when it is not
// above 0), taking the file's write lock only where one is old enough to go.
// Error: the SQLite code of the step that failed.
std::expected<void, int> prune(Sqlite::Connection& db, double max_age) {
  if (max_age <= 0.0) return {};
  const double cutoff = Clock::now() - max_age;
  auto old = step_with_cutoff(db, "SELECT 1 FROM events WHERE timestamp < ? LIMIT 1", cutoff);
  if (!old) return std::unexpected(old.error());
  if (*old == Sqlite::kDone) return {};
  if (auto deleted = step_with_cutoff(db, "DELETE FROM events WHERE timestamp < ?", cutoff); !deleted)
    return std::unexpected(deleted.error());
  return {};
}

// The name a schema statement creates: the word after `lead`.
std::string_view created_name(std::string_view sql, std::string_view lead) {
  sql.remove_prefix(lead.size());
  return sql.substr(0, sql.find_first_of(" \n("));
}

// The code of the first failure a record holds (ERROR when it holds none).
int first_code(const Sqlite::Connection::Failures& failures) {
  return failures.first == Sqlite::kOk ? 1 : failures.first;
}

// Whether the file holds every table, added column and index of the schema,
// found by reading alone. Error: the SQLite code of the read that failed.
std::expected<bool, int> holds_whole_schema(Sqlite::Connection& db) {
  (void)db.take_failures();
  std::set<std::pair<std::string, std::string>, std::less<>> objects;  // type, name
  auto listed = Storage_steps::for_each_row(
      db, "SELECT type, name FROM sqlite_master", "", [](Sqlite::Statement&) {},
      [&](const Sqlite::Statement& row) -> Result<void> {
        objects.emplace(row.column_text(0), row.column_text(1));
        return {};
      });
  if (!listed) return std::unexpected(first_code(db.take_failures()));
  auto holds = [&](std::string_view type, std::string_view name) {
    return objects.contains(std::pair<std::string, std::string>(type, name));
  };
  for (const char* sql : kCreateTables)
    if (!holds("table", created_name(sql, "CREATE TABLE IF NOT EXISTS "))) return false;
  for (const char* sql : kIndexes)
    if (!holds("index", created_name(sql, "CREATE INDEX IF NOT EXISTS "))) return false;
  for (const auto& m : kMigrations) {
    bool found = false;
    auto read = Storage_steps::for_each_row(
        db, "SELECT name FROM pragma_table_info(?)", "", [&](Sqlite::Statement& s) { s.bind_text(1, m.table); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          found = found || row.column_text(0) == m.column;
          return {};
        });
    if (!read) return std::unexpected(first_code(db.take_failures()));
    if (!found) return false;
  }
  return true;
}

}  // namespace

Result<void> Sqlite_persistence::exec_sql(Sqlite::Connection& db, const char* sql) {
  int rc = db.exec(sql);
  if (rc != Sqlite::kOk) return std::unexpected(Storage_steps::exec_error(rc));
  return {};
}

bool Sqlite_persistence::column_exists(Sqlite::Connection& db, std::string_view table, std::string_view column) {
  // Table names come from the fixed schema, never from outside.
  auto stmt = Sqlite::Statement::prepare(db, fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return false;
  bool found = false;
  while (stmt->step() == Sqlite::kRow) found = found || stmt->column_text(1) == column;
  return found;
}

void Sqlite_persistence::add_column_if_missing(Sqlite::Connection& db, std::string_view table,
                                               std::string_view column, std::string_view declaration) {
  if (column_exists(db, table, column)) return;
  auto sql = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration);
  (void)exec_sql(db, sql.c_str());
}

Result<void> Sqlite_persistence::create_schema(Sqlite::Connection& db) {
  for (const char* sql : kCreateTables) {
    if (auto r = exec_sql(db, sql); !r) return r;
  }
  for (const auto& m : kMigrations) add_column_if_missing(db, m.table, m.column, m.declaration);
  for (const char* sql : kIndexes) (void)exec_sql(db, sql);
  return {};
}

namespace {

// True when the database holds no table, index or other object yet.
bool has_no_objects(Sqlite::Connection& db) {
  auto stmt = Sqlite::Statement::prepare(db, "SELECT 1 FROM sqlite_master LIMIT 1");
  return stmt && stmt->step() == Sqlite::kDone;
}

// The schema create_schema leaves in a new database, as one script of the
// statements SQLite stored for it (the added columns already inside their
// tables, as ALTER TABLE writes them). Built once per process on a private
// database, so that a new file gets the same objects, in the same order and
// with the same text, as a file brought up to date step by step.
const std::string& new_file_script() {
  static const std::string script = [] {
    std::string text;
    auto db = Sqlite::Connection::open(":memory:");
    if (!db || !Sqlite_persistence::create_schema(*db)) return text;
    auto stmt = Sqlite::Statement::prepare(*db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    if (!stmt) return text;
    while (stmt->step() == Sqlite::kRow) text += stmt->column_text(0) + ";\n";
    return text;
  }();
  return script;
}

// True when `db` holds no object yet and the one-script schema is at hand.
bool takes_new_file_script(Sqlite::Connection& db) { return !new_file_script().empty() && has_no_objects(db); }

// The schema steps inside the caller's transaction: a file without objects
// takes the whole schema in one script, any other file goes through
// create_schema.
Result<void> schema_in_transaction(Sqlite::Connection& db) {
  if (takes_new_file_script(db)) return Sqlite_persistence::exec_sql(db, new_file_script().c_str());
  return Sqlite_persistence::create_schema(db);
}

// The claims lock file beside the database file as SQLite resolved its path,
// made with the database file's permissions; none for a private database.
std::unique_ptr<Slot_file> open_claims_lock(const Sqlite::Connection& db) {
  const std::string file = db.filename();
  if (file.empty()) return nullptr;
  struct ::stat st {};
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  auto slots = Slot_file::open(file + std::string(Sqlite_persistence::kClaimsSuffix), mode);
  if (!slots->problem().empty())
    Log::warn("sqlite_persistence: claims of this runtime cannot be judged by others: " + slots->problem());
  return slots;
}

// init_schema's steps. Error: the SQLite code of the step that failed;
// BUSY whenever one met another connection's lock past the busy timeout.
std::expected<void, int> bring_schema_up_to_date(Sqlite::Connection& db) {
  auto whole = holds_whole_schema(db);
  if (!whole) return std::unexpected(whole.error());
  if (*whole) return {};
  // One transaction syncs the file once instead of once per statement. Where
  // it cannot be had, or does not commit, the statements run one by one,
  // but not past another connection's lock, which each would wait for again.
  (void)db.take_failures();
  if (db.exec("BEGIN IMMEDIATE") == Sqlite::kOk) {
    if (schema_in_transaction(db) && db.exec("COMMIT") == Sqlite::kOk) return {};
    (void)db.exec("ROLLBACK");
  }
  if (db.take_failures().busy) return std::unexpected(Sqlite::kBusy);
  const bool created = Sqlite_persistence::create_schema(db).has_value();
  // Also a column or index that the lock kept out.
  const auto failures = db.take_failures();
  if (failures.busy) return std::unexpected(Sqlite::kBusy);
  if (!created) return std::unexpected(first_code(failures));
  return {};
}

}  // namespace

Result<void> Sqlite_persistence::init_schema(Sqlite::Connection& db) {
  if (auto brought = bring_schema_up_to_date(db); !brought)
    return std::unexpected(Storage_steps::exec_error(brought.error()));
  return {};
}

std::expected<std::shared_ptr<Sqlite_persistence>, Sqlite_persistence::Create_error> Sqlite_persistence::create(
    const std::string& path, double max_event_age) {
  auto db = Sqlite::Connection::open(path);
  if (!db) return std::unexpected(Create_error{true, Types::error_category::Internal{db.error()}});
  db->set_busy_timeout(kBusyTimeoutMs);
  // A damaged file would take every later write with it, and a lock passes:
  // both fail the opening rather than leave a runtime without the file.
  auto failed = [&](int rc) {
    const bool locked = Sqlite::primary(rc) == Sqlite::kBusy;
    const bool fatal = locked || Sqlite::primary(rc) == Sqlite::kNotadb || Sqlite::primary(rc) == Sqlite::kCorrupt;
    if (db->close() != Sqlite::kOk) Log::error("sqlite_persistence: db_close failed during create error path");
    return std::unexpected(Create_error{fatal, Storage_steps::exec_error(rc), locked});
  };
  if (auto schema = bring_schema_up_to_date(*db); !schema) return failed(schema.error());
  // Told without a write, so that a file holding the whole schema is refused
  // as one that lacks a part of it is.
  if (db->read_only()) return failed(Sqlite::kReadonly);
  if (auto pruned = prune(*db, max_event_age); !pruned) {
    if (Sqlite::primary(pruned.error()) != Sqlite::kBusy) return failed(pruned.error());
    Log::warn("sqlite_persistence: old events not pruned: the file is locked by another connection");
  }
  if (auto filled = Storage_steps::fill_definition_ids(*db); !filled)
    Log::error("sqlite_persistence: definition ids of waiting runs not filled: " + error_text(filled.error()));
  auto slots = open_claims_lock(*db);
  return std::make_shared<Sqlite_persistence>(std::move(*db), std::move(slots));
}

Sqlite_persistence::Sqlite_persistence(Sqlite::Connection db, std::unique_ptr<Slot_file> slots)
    : slots_(std::move(slots)), token_(Uuid::v4()), db_(std::move(db)) {
  Json holder = Json::object();
  if (slots_ && slots_->slot()) holder.push_back("slot", Json(*slots_->slot()));
  holder.push_back("token", Json(token_));
  holder_ = holder.dump();
}

void Sqlite_persistence::set_busy_timeout_for_tests(int milliseconds) { busy_timeout_ms_ = milliseconds; }

Result<void> Sqlite_persistence::write_for_tests(
    const std::function<Result<void>(Sqlite::Connection&)>& statements) {
  return writing([&] { return statements(db_); });
}

Sqlite_persistence::Steady::time_point Sqlite_persistence::wait_deadline(lock_wait wait) const {
  const int timeout = busy_timeout_ms_.load();
  const int ms = wait == lock_wait::Brief ? std::min(kBriefWaitMs, timeout) : timeout;
  return std::min(Steady::now() + std::chrono::milliseconds(ms), waits_end());
}

void Sqlite_persistence::let_others_in() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

void Sqlite_persistence::begin_close() {
  const auto end = (Steady::now() + std::chrono::milliseconds(busy_timeout_ms_.load())).time_since_epoch().count();
  auto current = waits_end_.load();
  while (end < current && !waits_end_.compare_exchange_weak(current, end)) {
  }
  db_.cap_lock_waits(waits_end());
}

void Sqlite_persistence::close() {
  Sqlite::close_when_idle(mutex_, db_, "sqlite_persistence: db_close failed");
  // After the last write: from here on the handle's claims count as gone.
  try {
    mutex_.with_write([&] { slots_.reset(); });
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    slots_.reset();  // a mutex disabled by an earlier failure guards nothing
  }
}

bool Sqlite_persistence::log_moved_file() const {
  const auto holder = db_.name_holder();
  if (holder == Sqlite::Connection::Name::Ours) return false;
  Log::warn(fmt::format("sqlite_persistence: the database file was moved from {}, where {} stands now; no file is "
                        "opened in its place: its writes are refused until it is back under its name",
                        db_.filename(), holder == Sqlite::Connection::Name::Missing ? "nothing" : "another file"));
  return true;
}

bool Sqlite_persistence::holder_gone(std::string_view holder) const {
  auto json = Json::parse(holder);
  const Json* slot = json && json->is_object() ? json->find("slot") : nullptr;
  const Json* token = json && json->is_object() ? json->find("token") : nullptr;
  if (!slot || !slot->is_int() || !token || !token->is_string() || !slots_) return false;
  // The slot was free when this handle took it: whoever recorded it before is gone.
  if (slots_->slot() == slot->as_int()) return token->as_string() != token_;
  return slots_->test(slot->as_int()) == Slot_file::slot_state::Free;
}

Result<void> Sqlite_persistence::prune_old_events(double max_age) {
  return writing([&]() -> Result<void> {
    if (!db_.is_open()) return std::unexpected(Storage_steps::exec_error(Storage_steps::kMisuse));
    if (auto pruned = prune(db_, max_age); !pruned) return std::unexpected(Storage_steps::exec_error(pruned.error()));
    return {};
  });
}

Result<void> Sqlite_persistence::run_transaction(const std::function<std::expected<void, std::string>()>& body) {
  // Started again only while BEGIN finds the file locked: the body runs once.
  bool begun = false;
  auto attempt = [&]() -> Result<void> {
    if (!db_.is_open()) return std::unexpected(Storage_steps::exec_error(Storage_steps::kMisuse));
    if (auto began = exec_sql(db_, "BEGIN IMMEDIATE"); !began) return began;
    begun = true;
    auto rollback = [this] {
      if (auto r = exec_sql(db_, "ROLLBACK"); !r) {
        Log::error(fmt::format("sqlite_persistence: ROLLBACK failed: {}", Types::error_category_to_json(r.error()).dump()));
      }
    };
    std::expected<void, std::string> outcome;
    try {
      outcome = body();
    } catch (...) {
      rollback();
      throw;
    }
    if (!outcome) {
      rollback();
      return std::unexpected(Types::error_category::Internal{outcome.error()});
    }
    auto committed = exec_sql(db_, "COMMIT");
    // A refused COMMIT (a deferred constraint, a busy reader) leaves the
    // transaction open; every later operation would run inside it.
    if (!committed && db_.in_transaction()) rollback();
    return committed;
  };
  const auto deadline = wait_deadline(lock_wait::Busy_timeout);
  for (;;) {
    bool again = false;
    auto outcome = attempt_once(true, deadline, attempt, again, nullptr);
    if (!again || begun) return outcome;
    let_others_in();
  }
}

}  // namespace vey
