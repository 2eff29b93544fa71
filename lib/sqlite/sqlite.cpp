/*
 * Wraps SQLite's C interface in owning, movable types for connections, statements and full-text
 * tokenizers. A connection creates its file owner-only when it is missing, then runs SQL directly,
 * through statements it caches, or through ones prepared by the caller. All of these report result
 * codes to one shared Connection_state, where failures gather until take_failures collects them
 * and where a damaged page is remembered until it can be dropped from the cache. The busy handler
 * reads its deadlines from the same state. Statements keep a plain pointer to it, so they have to
 * end before their connection does.
 */
#include "sqlite/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "platform/log.hpp"

namespace vey::Sqlite {

namespace detail {

// What a connection shares with its statements and its busy handler.
struct Connection_state {
  using Clock = Connection::Clock;
  // The latest time the clock can count: an end left at this value loses to any earlier one in
  // wait_for_lock's min().
  static constexpr Clock::rep kNever = Clock::duration::max().count();

  sqlite3* db = nullptr;
  Connection::Failures failures;  // used by the connection's one user at a time
  // Lock waits end at these times (since the clock's epoch); atomics, so
  // that cap_lock_waits may shorten them from any thread.
  std::atomic<Clock::rep> free_until{kNever};
  std::atomic<Clock::rep> holding_until{kNever};
  std::atomic<Clock::rep> cap{kNever};
  // The connection's count of changed rows when the waits were set.
  std::int64_t changes_at_wait = 0;
  // A read met a page SQLite took as damaged, or a header as no database's:
  // the page may be what SQLite made of a read the disk cut short (zeros),
  // which its cache would keep, and every later read meet, for as long as no
  // other connection writes the file.
  bool drop_pages = false;

  // Folds one result code into the failures: the first primary code stays until taken, while busy
  // and moved stay set once seen. It must run right after the failing call, since the extended
  // code that tells a moved file from other read-only failures is the connection's latest, which
  // the next call replaces.
  void note(int rc) {
    if (rc == kOk || rc == kRow || rc == kDone) return;
    if (failures.first == kOk) failures.first = primary(rc);
    failures.busy = failures.busy || primary(rc) == kBusy;
    failures.moved = failures.moved || (primary(rc) == kReadonly && db &&
                                        sqlite3_extended_errcode(db) == SQLITE_READONLY_DBMOVED);
    drop_pages = drop_pages || primary(rc) == kCorrupt || primary(rc) == kNotadb;
  }

  // Before the connection reads again: after such a failure, once no
  // transaction is open, the cached pages that no statement holds are
  // dropped, so that the next read of them reaches the file. Pages a running
  // statement holds are dropped at a later call, once it has ended.
  void settle() {
    // Autocommit is off while a transaction is open; drop_pages then stays set, so a call after
    // its end does the work.
    if (!drop_pages || !db || sqlite3_get_autocommit(db) == 0) return;
    sqlite3_db_release_memory(db);
    drop_pages = false;
    // The release skips pages that running statements pin, so one busy statement is enough to set
    // the flag again.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s && !drop_pages; s = sqlite3_next_stmt(db, s))
      drop_pages = sqlite3_stmt_busy(s) != 0;
  }
};

}  // namespace detail

namespace {

using detail::Connection_state;

// SQLite's busy handler under set_lock_wait: sleeps a little longer each
// time (as SQLite's own timeout does) until the end that applies to what the
// connection holds now, then gives up.
int wait_for_lock(void* context, int count) {
  // Indexed by how often this wait has called the handler: count 0 sleeps 1 ms, count 3 sleeps 10
  // ms, and from count 11 on each sleep is 100 ms.
  static constexpr int kSleepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* state = static_cast<Connection_state*>(context);
  // Holding means an open write transaction, or rows changed since set_lock_wait took its count,
  // even if that transaction has ended by now.
  const bool holding = sqlite3_txn_state(state->db, nullptr) == SQLITE_TXN_WRITE ||
                       sqlite3_total_changes64(state->db) != state->changes_at_wait;
  // Read afresh at each call, so a cap lowered by another thread takes effect once the current
  // sleep ends, at most 100 ms later.
  const auto end = std::min((holding ? state->holding_until : state->free_until).load(), state->cap.load());
  const auto now = Connection_state::Clock::now().time_since_epoch().count();
  // Zero tells SQLite to stop trying and return SQLITE_BUSY to the caller; nonzero makes it try
  // the lock again.
  if (now >= end) return 0;
  const int step = kSleepsMs[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kSleepsMs) - 1)];
  const auto left = Connection_state::Clock::duration(end - now);
  // The last sleep is cut to the time left: with a step of 50 ms and 30 ms to go it sleeps 30, and
  // the lock gets one more try at the end.
  std::this_thread::sleep_for(std::min<Connection_state::Clock::duration>(std::chrono::milliseconds(step), left));
  return 1;
}

// Indexed by primary result code, from SQLITE_OK at 0 to SQLITE_NOTADB at 26, so the order must
// follow SQLite's numbering.
constexpr std::array<const char*, 27> kCodeNames = {
    "OK",       "ERROR",    "INTERNAL", "PERM",     "ABORT",      "BUSY",     "LOCKED",
    "NOMEM",    "READONLY", "INTERRUPT", "IOERR",   "CORRUPT",    "NOTFOUND", "FULL",
    "CANTOPEN", "PROTOCOL", "EMPTY",    "SCHEMA",   "TOOBIG",     "CONSTRAINT", "MISMATCH",
    "MISUSE",   "NOLFS",    "AUTH",     "FORMAT",   "RANGE",      "NOTADB"};

// SQLite keeps both kinds to the connection that opens them (an empty path is a temporary
// database), so there is no named file to create first.
bool is_private_database(const std::string& path) { return path.empty() || path == ":memory:"; }

// Creates a missing database file owner-only; true when it made the file.
// SQLite would create it with the process's default mode, and its journals
// copy the database file's mode.
std::expected<bool, std::string> create_private_file(const std::string& path) {
  // O_EXCL makes the check and the creation one step: of two processes starting together only one
  // makes the file, and an existing file keeps its mode and content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return std::unexpected(fmt::format("cannot create database file {}: {}", path, std::strerror(errno)));
}

// The name SQLite is given for a file path. Builds that read URI names
// everywhere (Debian's does) would take a path beginning with "file:" as a
// URI and open another file than the one created here; "./" keeps it a plain
// relative name of the same file.
std::string plain_file_name(const std::string& path) { return path.starts_with("file:") ? "./" + path : path; }

}  // namespace

// Names the primary code, so SQLITE_BUSY (5) gives "BUSY". Zero and codes beyond the table give
// "UNKNOWN" with rc as it was passed, as in "UNKNOWN 101" for SQLITE_DONE.
std::string code_name(int rc) {
  const int code = primary(rc);
  if (code >= 1 && code < static_cast<int>(kCodeNames.size())) return kCodeNames[static_cast<std::size_t>(code)];
  return fmt::format("UNKNOWN {}", rc);
}

// Whether a later try of the same call may succeed. The codes listed blame the statement, its
// values or its use, which waiting does not change; the rest, such as BUSY, FULL or IOERR, depend
// on the file or the system.
bool may_pass(int rc) {
  switch (primary(rc)) {
    case SQLITE_OK:
    case SQLITE_ERROR:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_MISUSE:
    case SQLITE_AUTH:
    case SQLITE_FORMAT:
    case SQLITE_RANGE:
      return false;
    default:
      // Codes outside the name table, among them SQLITE_ROW and SQLITE_DONE, are no failures to
      // wait out.
      return primary(rc) < static_cast<int>(kCodeNames.size());
  }
}

Types::error_category error(std::string_view context, int rc) {
  return Types::error_category::Internal{fmt::format("{}: {}", context, code_name(rc))};
}

std::expected<Connection, std::string> Connection::open(const std::string& path) {
  bool created_here = false;
  if (!is_private_database(path)) {
    auto created = create_private_file(path);
    if (!created) return std::unexpected(created.error());
    // Remembered so that a failed open removes only a file this call made, never one that was
    // there before.
    created_here = *created;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(plain_file_name(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails. Its message belongs to that
    // handle, so it is copied before the close, which is needed to free it.
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    if (created_here) ::unlink(path.c_str());  // leave no empty file behind
    return std::unexpected(fmt::format("cannot open database {}: {} ({})", path, code_name(rc), message));
  }
  return Connection(db);
}

// The state lives on the heap so that its address survives a move of the connection: statements
// and the busy handler hold plain pointers to it.
Connection::Connection(sqlite3* db) : db_(db), state_(std::make_unique<Connection_state>()) { state_->db = db; }

// Tells whether the open file still goes by its name. When SQLite cannot say, the answer is Ours;
// once the file has moved, it is Another if something now has the name, and Missing if stat finds
// nothing or fails.
Connection::Name Connection::name_holder() const {
  int moved = 0;
  if (!db_ || sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved)
    return Name::Ours;
  struct ::stat st {};
  const std::string name = filename();
  return !name.empty() && ::stat(name.c_str(), &st) == 0 ? Name::Another : Name::Missing;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), state_(std::move(other.state_)), cached_(std::move(other.cached_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Cached statements are finalized before their connection is closed, and the old state is
    // freed only after both.
    cached_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::move(other.state_);
    cached_ = std::move(other.cached_);
  }
  return *this;
}

int Connection::noted(int rc) {
  if (state_) state_->note(rc);
  return rc;
}

// Hands over what was noted since the last call and starts afresh, so each caller sees only the
// failures of its own stretch of work.
Connection::Failures Connection::take_failures() {
  if (!state_) return {};
  return std::exchange(state_->failures, Failures{});
}

Connection::~Connection() {
  cached_.clear();
  // With statements of callers still open, sqlite3_close_v2 defers the real close until the last
  // of them is finalized, where sqlite3_close would refuse.
  if (db_) sqlite3_close_v2(db_);
}

int Connection::exec(const char* sql) {
  if (state_) state_->settle();
  return noted(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

// Runs a single step, so it suits statements whose rows nobody needs: a first row counts as
// success and the rest are not read. The reset follows at once, since a statement left mid-way
// would keep its lock on the file.
int Connection::exec_cached(const char* sql) {
  auto stmt = cached(sql);
  if (!stmt) return stmt.error();
  int rc = (*stmt)->step();
  (*stmt)->reset();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// Returns the connection's one statement for this SQL, reset and with its parameters NULL. Asking
// for the same SQL while still reading its rows therefore ends that reading.
std::expected<Statement*, int> Connection::cached(const char* sql) {
  for (auto& [text, stmt] : cached_) {
    if (text != sql) continue;
    stmt.reset();
    stmt.clear_bindings();
    return &stmt;
  }
  if (state_) state_->settle();
  sqlite3_stmt* raw = nullptr;
  // The persistent flag tells SQLite that the statement will be kept long, so it avoids the small
  // fast memory pool meant for short-lived ones.
  int rc = noted(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr));
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(rc);
  }
  return &cached_.emplace_back(sql, Statement(raw, state_.get())).second;
}

// A connection has one busy handler, so this replaces the deadlines of set_lock_wait, and that
// call replaces this timeout.
void Connection::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// Both ends are points in time, not lengths, so several waits in a row share one budget. Calling
// it again also restarts the count of changed rows by which wait_for_lock tells holding from free;
// a cap set earlier stays.
void Connection::set_lock_wait(Clock::time_point free_until, Clock::time_point holding_until) {
  if (!state_ || !db_) return;
  state_->free_until = free_until.time_since_epoch().count();
  state_->holding_until = holding_until.time_since_epoch().count();
  state_->changes_at_wait = sqlite3_total_changes64(db_);
  sqlite3_busy_handler(db_, wait_for_lock, state_.get());
}

void Connection::cap_lock_waits(Clock::time_point until) {
  if (!state_) return;
  const auto at = until.time_since_epoch().count();
  auto cap = state_->cap.load();
  // A failed exchange reloads `cap`, so the loop ends when this time is stored or an earlier one
  // is found. A cap of 300 thus stays when 400 is asked for. The cap matters only to waits under
  // set_lock_wait's handler.
  while (at < cap && !state_->cap.compare_exchange_weak(cap, at)) {
  }
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// SQLite answers -1 for an unknown database name, hence the comparison with 1.
bool Connection::read_only() const { return db_ && sqlite3_db_readonly(db_, "main") == 1; }

std::string Connection::last_message() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

// The low byte is the primary code: 1555, a primary key conflict, becomes 19, SQLITE_CONSTRAINT.
int Connection::last_code() const { return db_ ? (sqlite3_errcode(db_) & 0xff) : SQLITE_OK; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return db_ ? sqlite3_total_changes64(db_) : 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Empty for in-memory and temporary databases, which name_holder relies on to skip its stat.
std::string Connection::filename() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? name : "";
}

// Loading is enabled just for this call and switched off again whether or not the library loads.
// The error text is copied before that switch, which could replace the connection's last message.
std::expected<void, Connection::Extension_error> Connection::load_extension(const std::string& path) {
#ifdef SQLITE_OMIT_LOAD_EXTENSION
  (void)path;
  return std::unexpected(Extension_error{Extension_error::Kind::Unsupported, {}});
#else
  // Enables the C interface only; the SQL function load_extension() stays off.
  int enabled = 0;
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, &enabled) != SQLITE_OK || enabled != 1)
    return std::unexpected(Extension_error{Extension_error::Kind::Enable_refused, last_message()});
  char* error = nullptr;
  int rc = sqlite3_load_extension(db_, path.c_str(), nullptr, &error);
  std::string message = error ? error : (rc == SQLITE_OK ? "" : last_message());
  sqlite3_free(error);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Extension_error{Extension_error::Kind::Load_failed, std::move(message)});
  return {};
#endif
}

// Unlike the destructor, this refuses with SQLITE_BUSY while callers' statements are open. The
// connection then stays usable, but its cached statements are gone and get prepared again on
// demand.
int Connection::close() {
  cached_.clear();
  int rc = sqlite3_close(db_);
  if (rc == SQLITE_OK) {
    db_ = nullptr;
    if (state_) state_->db = nullptr;
  }
  return rc;
}

// The length is passed along, so `sql` needs no terminating zero. Only its first statement is
// compiled, and text with nothing but blanks or comments succeeds with a null statement.
std::expected<Statement, int> Statement::prepare(const Connection& db, std::string_view sql) {
  if (db.state_) db.state_->settle();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db.raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (db.state_) db.state_->note(rc);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(rc);
  }
  return Statement(stmt, db.state_.get());
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), state_(std::exchange(other.state_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLite copies the bytes during the call, so the caller may free them at once. A view whose
// data() is null binds NULL rather than an empty text.
int Statement::bind_text(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Nothing is copied: the bytes must stay unchanged until the parameter is bound again or cleared,
// or the statement is finalized.
int Statement::bind_text_in_place(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Needed besides reset(), which keeps the bound values for the next run.
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, std::string_view(*text)) : bind_null(index);
}

int Statement::bind_int(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }

int Statement::bind_double(int index, double value) { return sqlite3_bind_double(stmt_, index, value); }

int Statement::bind_null(int index) { return sqlite3_bind_null(stmt_, index); }

int Statement::bind_blob(int index, std::string_view bytes) {
  return sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

int Statement::step() {
  // Settling comes first, so that pages marked damaged by an earlier failure are read from the
  // file again by this step.
  if (state_) state_->settle();
  int rc = sqlite3_step(stmt_);
  if (state_) state_->note(rc);
  return rc;
}

void Statement::reset() {
  // The result only repeats the failure of the last step, which step() has noted. Settling comes
  // after, when this statement no longer pins pages.
  sqlite3_reset(stmt_);
  if (state_) state_->settle();
}

// To be asked before the column is read as another type, since SQLite leaves the type undefined
// after a conversion.
Column_type Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return Column_type::Integer;
    case SQLITE_FLOAT: return Column_type::Float;
    case SQLITE_TEXT: return Column_type::Text;
    case SQLITE_BLOB: return Column_type::Blob;
    default: return Column_type::Null;
  }
}

std::string Statement::column_text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // size. NULL comes back as an empty string; zero bytes inside a text are kept.
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

namespace {

// FTS5 gives out its interface through SQL: the fts5() function writes the address into the
// pointer bound here. Without FTS5 the prepare fails and the result stays null.
fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

// Splits the spec at spaces, without regard to quotes: "porter unicode61" looks up "porter" and
// passes it "unicode61" as its one argument. A spec of spaces alone is refused.
std::expected<Fts5_tokenizer, int> Fts5_tokenizer::open(const Connection& db, std::string_view spec) {
  fts5_api* api = db.is_open() ? fts5_of(db.raw()) : nullptr;
  if (!api) return std::unexpected(SQLITE_ERROR);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < spec.size();) {
    std::size_t start = spec.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = std::min(spec.find(' ', start), spec.size());
    words.emplace_back(spec.substr(start, end - start));
    at = end;
  }
  if (words.empty()) return std::unexpected(SQLITE_ERROR);
  auto methods = std::make_unique<fts5_tokenizer>();
  void* user_data = nullptr;
  if (int rc = api->xFindTokenizer(api, words[0].c_str(), &user_data, methods.get()); rc != SQLITE_OK)
    return std::unexpected(rc);
  // These point into `words`, which therefore must not change until xCreate has returned.
  std::vector<const char*> args;
  for (std::size_t i = 1; i < words.size(); ++i) args.push_back(words[i].c_str());
  Fts5Tokenizer* instance = nullptr;
  if (int rc = methods->xCreate(user_data, args.data(), static_cast<int>(args.size()), &instance); rc != SQLITE_OK)
    return std::unexpected(rc);
  return Fts5_tokenizer(std::move(methods), instance);
}

Fts5_tokenizer::Fts5_tokenizer(std::unique_ptr<fts5_tokenizer> methods, Fts5Tokenizer* instance)
    : methods_(std::move(methods)), instance_(instance) {}

Fts5_tokenizer::Fts5_tokenizer(Fts5_tokenizer&& other) noexcept
    : methods_(std::move(other.methods_)), instance_(std::exchange(other.instance_, nullptr)) {}

Fts5_tokenizer::~Fts5_tokenizer() {
  // A moved-from tokenizer has a null instance, so the instance is deleted once, through the
  // method table it was created with.
  if (instance_) methods_->xDelete(instance_);
}

std::size_t Fts5_tokenizer::count_tokens(std::string_view text) const {
  std::size_t count = 0;
  auto on_token = [](void* context, int flags, const char*, int, int, int) {
    // Colocated tokens share the position of the one before, as synonyms do, and are not counted.
    // The lambda captures nothing, as a C callback requires, so the count travels in `context`.
    if (!(flags & FTS5_TOKEN_COLOCATED)) ++*static_cast<std::size_t*>(context);
    return SQLITE_OK;
  };
  // FTS5 takes the length as an int; of a longer text only the first INT_MAX bytes are counted.
  auto size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  methods_->xTokenize(instance_, &count, FTS5_TOKENIZE_QUERY, text.data(), size, on_token);
  return count;
}

// Closes the connection under the mutex. If that throws anything but a Control_exception, it
// closes without the mutex, and the is_open check makes a second run harmless after a close that
// worked. A Control_exception goes on to the caller, with the connection still open if it came
// before the close.
void close_when_idle(Fiber_mutex& mutex, Connection& db, std::string_view failure_line) {
  auto do_close = [&] {
    if (db.is_open() && db.close() != kOk) Log::error(std::string(failure_line));
  };
  try {
    mutex.with_read(do_close);
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    do_close();
  }
}

}  // namespace vey::Sqlite
