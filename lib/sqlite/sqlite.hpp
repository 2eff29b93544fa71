// Thin RAII layer over the SQLite C library: a connection, prepared
// statements, binding, stepping and reading columns.
//
// Values always reach SQL as bound parameters, never spliced into the text.
// Functions answer SQLite's own result codes (kOk, kRow, kDone, or an error
// code); `code_name` renders one for error texts. Neither class is safe for
// concurrent use: the owner serialises access (the stores hold a Fiber_mutex
// per connection).
#pragma once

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
inline constexpr int kCorrupt = 11;  // the file is damaged
inline constexpr int kNotadb = 26;   // the file is not a database

// The name of a primary result code without the "SQLITE_" prefix ("BUSY",
// "CONSTRAINT", ...), or "UNKNOWN <n>" for any other number (OK, ROW, DONE
// and extended codes included).
std::string code_name(int rc);

// The error of a failed step: Internal "<context>: <code name>".
Types::error_category error(std::string_view context, int rc);

enum class Column_type { Integer, Float, Text, Blob, Null };

class Connection;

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
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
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
  // Waits up to `ms` milliseconds for a lock held by another connection.
  void set_busy_timeout(int ms);
  // False while an explicit transaction is open (autocommit off).
  bool in_transaction() const;
  // SQLite's message for the last failure on this connection.
  std::string last_message() const;
  // The primary result code of the last failure on this connection (kOk when
  // none, or when there is no connection).
  int last_code() const;
  // Rows changed by the last INSERT, UPDATE or DELETE (triggers not counted).
  std::int64_t changes() const;
  // The rowid of the last successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // The absolute path of the main database's file as SQLite resolved it
  // (symbolic links followed), so that every spelling of one file gives the
  // same text; empty for the private databases.
  std::string filename() const;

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
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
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
