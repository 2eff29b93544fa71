// Documents with their embedding vectors, answering k-nearest-neighbour
// queries scored by cosine similarity (1 - cosine distance). Two kinds behind
// one set of operations: a SQLite database with a vec0 table of the sqlite-vec
// extension, and an in-memory HNSW index that keeps each document's content
// and metadata beside its vector (and in its file).
//
// Thread safety: every operation but creation runs under the store's own
// Fiber_mutex (add, delete and close in write mode, searches and lookups in
// read mode), so a store may be shared; a failure raised inside a write
// leaves the mutex poisoned and every later operation fails. Nothing is
// checked against cancellation once the mutex is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey::Sqlite {
class Connection;
}

namespace vey::Vector_store {

struct doc {
  std::string id;
  std::string content;
  std::optional<Json> metadata;
  bool operator==(const doc&) const = default;
};

// What add takes: a document and its vector.
struct item {
  doc document;
  std::vector<double> vector;
};

// What search answers: a document and its score, 1 - distance.
struct hit {
  doc document;
  double score = 0.0;
};

// A SQLite database ("" or ":memory:" for a private one) and the extension
// file that provides vec0.
struct Sqlite_vec {
  std::string path;
  std::string extension_path;
  std::int64_t dimension = 0;
  bool operator==(const Sqlite_vec&) const = default;
};

// An HNSW index, loaded from persist_path when that file exists (its own
// m and ef values then apply), else created empty and kept in memory only.
struct Hnsw_backend {
  std::optional<std::string> persist_path;
  std::int64_t dimension = 0;
  std::int64_t m = 16;
  std::int64_t ef_construction = 200;
  std::int64_t ef_search = 50;
  bool operator==(const Hnsw_backend&) const = default;
};

using vector_store_backend = std::variant<Sqlite_vec, Hnsw_backend>;

// A store. Made by create or create_for_backend, used through the functions
// below, ended by close; its kinds live in the .cpp files.
class t {
 public:
  virtual ~t() = default;
  std::int64_t dimension() const { return dimension_; }

  // Each kind's side of the functions below, called with their checks done
  // (the list is not empty, the query has the store's dimension).
  virtual Result<void> add_items(const std::vector<item>& items) = 0;
  virtual Result<std::vector<hit>> search_nearest(std::span<const double> query, std::int64_t k) = 0;
  virtual Result<void> delete_ids(const std::vector<std::string>& ids) = 0;
  virtual Result<bool> holds(std::string_view id) = 0;
  virtual void close_store() = 0;

 protected:
  explicit t(std::int64_t dimension) : dimension_(dimension) {}

 private:
  const std::int64_t dimension_;
};

// A SQLite store: opens (creating) the database, loads the extension file and
// creates the tables vs_documents and vs_items (vec0, cosine distance) when
// missing. Errors: the open failure as Internal; Internal
// "enable_load_extension returned false — SQLITE_OMIT_LOAD_EXTENSION" when
// the library allows no extensions; Internal "SQLite: load_extension failed:
// <message>"; a schema statement's exec_sql error. The database is closed on
// every failure.
Result<std::shared_ptr<t>> create(const std::string& path, const std::string& extension_path,
                                  std::int64_t dimension);

// A store of the backend's kind. Hnsw_backend: Hnsw's create or load errors
// unchanged, and Invalid_input "HNSW.load: dimension mismatch (index %d,
// configured %d)" for a loaded index of another dimension. The index file is
// never written.
Result<std::shared_ptr<t>> create_for_backend(const vector_store_backend& backend);

// Adds (or, in SQLite, replaces by id) the documents; an empty list does
// nothing. SQLite: throws std::invalid_argument "Vector_store.add: vector
// dimension mismatch (expected %d, got %d for doc %s)" before writing
// anything; otherwise one transaction in which every item is tried, rolled
// back on any failure, answering the last one ("SQLite: doc insert: ...",
// "SQLite: vec insert: ..."). A replaced document's old vector goes with it.
// HNSW: every item is tried, those that fit stay; the index's error of the
// last failing item (a known id is a duplicate).
Result<void> add(t& store, const std::vector<item>& items);

// At most k documents nearest to `query`, best first. Throws
// std::invalid_argument "Vector_store.search: query dimension mismatch
// (expected %d, got %d)". A failing search step is an error (vec0 refuses k
// above 4096 or below 0): Internal "SQLite: search: <message>".
Result<std::vector<hit>> search(t& store, std::span<const double> query, std::int64_t k);

// Removes the documents; ids not stored are passed over in SQLite and are the
// index's error in HNSW (the last one is answered, the others removed).
Result<void> delete_(t& store, const std::vector<std::string>& ids);

// Whether a document of that id is stored (in HNSW: was ever added, deleted
// ids included, since they cannot be added again).
Result<bool> contains(t& store, std::string_view id);

// Closes the database or empties the index. Later operations answer Internal
// "Vector_store: closed".
void close(t& store);

// ---------------------------------------------------------------------------
// Helpers of the SQLite kind

// Runs `sql`; Internal "SQLite: <code name>: <message>" on failure.
Result<void> exec_sql(Sqlite::Connection& db, const std::string& sql);
// Loads the extension file through SQLite's C interface; the errors of create.
Result<void> load_extension(Sqlite::Connection& db, const std::string& path);
// The three schema statements, the first failure answered.
Result<void> init_schema(Sqlite::Connection& db, std::int64_t dimension);
// None for "" and "NULL" and for text that is no JSON; else the value.
std::optional<Json> json_string_to_doc(std::string_view text);
// Internal "SQLite: <text>".
Types::error_category sqlite_error_to_category(std::string_view text);
// "[" + elements joined by ", " + "]", each printed as "%.12g" with "."
// appended to an all-digit text: 1.0 -> "1.", 0.00001 -> "1e-05".
std::string vector_text(std::span<const double> vector);

}  // namespace vey::Vector_store
