// Thin RAII layer over the SQLite C library: a connection, prepared
// statements, binding, stepping and reading columns.
//
// Values always reach SQL as bound parameters, never spliced into the text.
// Functions answer SQLite's own result codes (kOk, kRow, kDone, or an error
// code); `code_name` renders one for error texts. Neither class is safe for
// concurrent use: the owner serialises access (the stores hold a Fiber_mutex
// per connection), except where a member says otherwise.
//
// After a call on a connection fails with CORRUPT or NOTADB, its next
// prepare, step, reset or exec first drops the pages the connection caches,
// once no transaction is open (and again once statements still running have
// ended): SQLite takes a read the disk cut short for the end of the file and
// caches zeros for the page, which every later read would meet, without
// reading the file, for as long as no other connection writes it. The
// connection stays open: closing a descriptor of the file would drop the
// process's locks on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/types/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct Fts5Tokenizer;
struct fts5_tokenizer;

namespace vey {
class Fiber_mutex;
}

namespace vey::Sqlite {

inline constexpr int kOk = 0;
inline constexpr int kRow = 100;
inline constexpr int kDone = 101;
inline constexpr int kBusy = 5;      // another connection holds the lock
inline constexpr int kLocked = 6;    // a conflict within this connection's own statements
inline constexpr int kReadonly = 8;   // the file may not be written now (moved, read-only, ...)
inline constexpr int kIoerr = 10;     // the operating system failed a read or write
inline constexpr int kCorrupt = 11;   // the file is damaged
inline constexpr int kFull = 13;      // the disk (or the database's size limit) is full
inline constexpr int kCantopen = 14;  // a file (the journal, say) could not be opened
inline constexpr int kNotadb = 26;    // the file is not a database

// The primary result code of a result code: an extended code
// (SQLITE_BUSY_SNAPSHOT, 517) gives its primary one (SQLITE_BUSY, 5).
constexpr int primary(int rc) { return rc & 0xff; }

// The name of the primary result code of `rc` without the "SQLITE_" prefix
// ("BUSY", "CONSTRAINT", ...; an extended code is named by its primary one),
// or "UNKNOWN <n>" for OK, ROW, DONE and numbers that are no code.
std::string code_name(int rc);

// The error of a failed step: Internal "<context>: <code name>".
Types::error_category error(std::string_view context, int rc);

// Whether the same statement may succeed when tried again later, while the
// process lives: every code that tells of the file, the disk or the
// process's resources (BUSY, LOCKED, FULL, IOERR, CANTOPEN: a journal that
// cannot be made, for want of a descriptor, an inode or a folder that takes
// it; READONLY: the file moved from its name or made read-only; NOMEM,
// PROTOCOL, PERM, a page read as damaged, which is how SQLite tells a disk's
// failed read, ...). Only the codes that tell what the statement or its
// values are, which no later try changes, do not: ERROR (the SQL, or a
// schema that lacks what it names), TOOBIG, CONSTRAINT, MISMATCH, RANGE,
// MISUSE, AUTH and FORMAT; nor OK, ROW, DONE and numbers that are no code.
bool may_pass(int rc);

enum class Column_type { Integer, Float, Text, Blob, Null };

class Connection;
namespace detail {
struct Connection_state;
}

class Statement {
 public:
  // Prepares one statement on `db`. Error: SQLite's code.
  static std::expected<Statement, int> prepare(const Connection& db, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizes the statement.
  ~Statement();

  // Parameters count from 1. Texts are copied by SQLite.
  int bind_text(int index, std::string_view text);
  // Not copied: SQLite reads the text in place, so it must stay unchanged
  // until the parameter is bound again or cleared (clear_bindings, or the
  // next fetch from Connection::cached) or the statement is finalized.
  int bind_text_in_place(int index, std::string_view text);
  // Every parameter back to NULL.
  void clear_bindings();
  // NULL when absent.
  int bind_optional_text(int index, const std::optional<std::string>& text);
  int bind_int(int index, std::int64_t value);
  int bind_double(int index, double value);
  int bind_null(int index);
  // The bytes are copied by SQLite.
  int bind_blob(int index, std::string_view bytes);

  // One step: kRow, kDone or an error code.
  int step();
  // Makes the statement ready to run again; bindings stay.
  void reset();

  // Columns count from 0; valid after step() answered kRow.
  Column_type column_type(int col) const;
  std::string column_text(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::Connection_state* state) : stmt_(stmt), state_(state) {}
  sqlite3_stmt* stmt_ = nullptr;
  detail::Connection_state* state_ = nullptr;  // where failed steps are noted
};

class Connection {
 public:
  // Opens the database file at `path` for reading and writing, creating it
  // when missing; no URI names. A file that this call creates is made with
  // mode 0600 (owner only) before SQLite opens it; an existing file keeps its
  // mode. ":memory:" and "" open SQLite's private databases. Error: a text
  // naming the path and the cause.
  static std::expected<Connection, std::string> open(const std::string& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection when still open, ignoring the outcome.
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }

  // Runs the whole text through SQLite's exec interface; answers its code.
  int exec(const char* sql);
  // Runs one statement without rows (BEGIN, COMMIT, ...) through the cache
  // below; answers kOk or the error code of its step.
  int exec_cached(const char* sql);
  // The statement of `sql`, prepared on first use and kept (at the same
  // address) until the connection closes, reset and with its bindings
  // cleared. `sql` must live as long as the program (a literal): the cache is
  // keyed by its address.
  // Error: SQLite's code.
  std::expected<Statement*, int> cached(const char* sql);
  // Waits up to `ms` milliseconds for a lock held by another connection, at
  // each lock a statement needs.
  void set_busy_timeout(int ms);

  using Clock = std::chrono::steady_clock;
  // From now on (replacing set_busy_timeout), a statement that finds another
  // connection holding the lock it needs waits for it until `free_until`
  // while this connection holds no write lock of its own and has changed no
  // row since this call (nothing is written: giving up costs nothing and
  // leaves the connection to others), and until `holding_until` otherwise (a
  // commit waiting for readers to finish, or a statement after one that
  // wrote: giving up would undo or cut short what was written).
  void set_lock_wait(Clock::time_point free_until, Clock::time_point holding_until);
  // Ends every wait of set_lock_wait by `until`, also one going on now and
  // those set later. May be called from any thread at any time.
  void cap_lock_waits(Clock::time_point until);

  // What failed on this connection since the last call (statement steps,
  // prepares, exec): the primary result code of the first failure (kOk when
  // none), whether any found the file locked by another connection (BUSY),
  // and whether any found the file moved from its name (READONLY_DBMOVED).
  // Starts the record afresh.
  struct Failures {
    int first = kOk;
    bool busy = false;
    bool moved = false;
  };
  Failures take_failures();
  // False while an explicit transaction is open (autocommit off).
  bool in_transaction() const;
  // True when SQLite opened the main database for reading only: the process
  // may not write the file (its permissions, a read-only mount). Writes
  // nothing to tell.
  bool read_only() const;
  // SQLite's message for the last failure on this connection.
  std::string last_message() const;
  // The primary result code of the last failure on this connection (kOk when
  // none, or when there is no connection).
  int last_code() const;
  // Rows changed by the last INSERT, UPDATE or DELETE (triggers not counted).
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE that completed on this
  // connection since it opened (also those a rollback undid since).
  std::int64_t total_changes() const;
  // The rowid of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // The absolute path of the main database's file as SQLite resolved it
  // (symbolic links followed), so that every spelling of one file gives the
  // same text; empty for the private databases.
  std::string filename() const;

  // Who has the name of the file this connection has open (filename()): the
  // file itself (also once it is moved back), no file, or another file (a
  // copy put in its place, say). A private database keeps its name. SQLite
  // refuses every write of a file that has not (READONLY_DBMOVED).
  enum class Name { Ours, Missing, Another };
  Name name_holder() const;

  // Why load_extension failed.
  struct Extension_error {
    enum class Kind {
      Enable_refused,  // SQLite refused to enable extension loading
      Unsupported,     // this SQLite build has no extension loading
      Load_failed,     // the file did not load; `message` is SQLite's
    } kind;
    std::string message;
  };
  // Loads the extension file at `path` through the C interface (never SQL
  // text, so the path is never read as SQL). Loading is enabled for this
  // call only and disabled again whatever the outcome.
  std::expected<void, Extension_error> load_extension(const std::string& path);
  // Closes the connection (finalizing the cached statements first). On kOk
  // it is gone; on any other code (statements still open) it stays open and
  // the destructor tries again.
  int close();

 private:
  friend class Statement;
  explicit Connection(sqlite3* db);
  // Notes a failed call's code for take_first_failure; answers `rc`.
  int noted(int rc);
  sqlite3* db_ = nullptr;
  // The first failure and the lock wait, at a fixed address so that
  // statements and SQLite's busy handler reach them wherever the connection
  // moves.
  std::unique_ptr<detail::Connection_state> state_;
  // A deque: a statement handed out stays put while later ones are added.
  std::deque<std::pair<const char*, Statement>> cached_;
};

// One of FTS5's tokenizers on a connection, the way a table declared with
// tokenize='<spec>' tokenizes a MATCH query. Not for concurrent use; it must
// not outlive the connection it was opened on.
class Fts5_tokenizer {
 public:
  // `spec` is the tokenizer's name followed by its arguments, separated by
  // blanks ("porter unicode61"). Error: SQLite's code (FTS5 missing, no
  // tokenizer of that name, arguments it refuses).
  static std::expected<Fts5_tokenizer, int> open(const Connection& db, std::string_view spec);

  Fts5_tokenizer(Fts5_tokenizer&& other) noexcept;
  Fts5_tokenizer& operator=(Fts5_tokenizer&&) = delete;
  Fts5_tokenizer(const Fts5_tokenizer&) = delete;
  ~Fts5_tokenizer();

  // The number of tokens the tokenizer finds in `text` (synonyms it gives at
  // the same place not counted). A term without one (punctuation, symbols)
  // is an empty phrase to FTS5, which matches nothing.
  std::size_t count_tokens(std::string_view text) const;

 private:
  Fts5_tokenizer(std::unique_ptr<fts5_tokenizer> methods, Fts5Tokenizer* instance);
  std::unique_ptr<fts5_tokenizer> methods_;
  Fts5Tokenizer* instance_ = nullptr;
};

// Closes a store's connection once no operation holds `mutex` (read mode, so
// a running operation finishes first); a mutex disabled by an earlier failure
// does not keep the connection open. A close that fails logs `failure_line`
// at error level.
void close_when_idle(vey::Fiber_mutex& mutex, Connection& db, std::string_view failure_line);


}  // namespace vey::Sqlite
