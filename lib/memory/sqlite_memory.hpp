// The memory store over one SQLite database file: memories in the table
// memory_entries, a full-text index (FTS5, porter over unicode61) kept by
// triggers, and, when the vector extension loads, a vec0 table of their
// embeddings.
//
// Threads. A store may be shared by any threads. Its one Fiber_mutex is held
// for every operation, in either mode exclusively: add, search, update,
// delete and upsert take it in the write mode (an exception raised inside
// disables the store for good: every later operation throws Poisoned_mutex),
// get, list_all and render_index in the read mode. Error results never
// disable it. The embedding function is called with the mutex held.
//
// Errors. Database failures are Database_error: a statement run whole gives
// "<CODE>: <SQLite's message>", a failed step the code name alone ("BUSY").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory.hpp"
#include "platform/fiber.hpp"
#include "sqlite/sqlite.hpp"

namespace vey::Vey_memory {

class Sqlite_memory {
 public:
  static constexpr std::int64_t kDefaultDimension = 1536;
  static constexpr int kBusyTimeoutMs = 5000;
  // Hybrid ranking: reciprocal-rank constant and weights.
  static constexpr int kRrfK = 60;
  static constexpr double kFtsWeight = 0.5;
  static constexpr double kVecWeight = 0.5;
  // The most neighbours vec0 finds in one query.
  static constexpr std::int64_t kMaxK = 4096;
  // The most distinct terms (tokens) a full-text query may hold.
  static constexpr std::size_t kMaxQueryTerms = 1000;

  // Opens (creating owner-only when missing) the store at `path`: WAL
  // journal, the vector extension when it can be found and loaded (see
  // resolve_vec_extension_path; without it the store searches by full text
  // only), then the schema. The vec0 table is created with `dimension` by the
  // first open that has the extension and keeps it. A file that holds the
  // vec0 table but cannot load the extension still opens, with a warning
  // logged: adding and searching by full text work there.
  // Errors: Fts5_unavailable "this SQLite build lacks FTS5 support";
  // Database_error for a file that cannot be opened or a schema that fails
  // (nothing is left open). A dimension of 0 or less throws
  // std::invalid_argument "Sqlite_memory.create: dimension must be positive".
  static Memory_result<std::shared_ptr<Sqlite_memory>> create(const std::string& path,
                                                              std::int64_t dimension = kDefaultDimension,
                                                              embedding_function embed = {});
  // create, then the record whose operations call this store's with the
  // defaults of Memory_service.
  static Memory_result<Memory_service> make_service(const std::string& path,
                                                    std::int64_t dimension = kDefaultDimension,
                                                    embedding_function embed = {});

  explicit Sqlite_memory(Sqlite::Connection db, std::int64_t dimension, embedding_function embed);
  Sqlite_memory(const Sqlite_memory&) = delete;
  Sqlite_memory& operator=(const Sqlite_memory&) = delete;

  // Stores a new memory (fresh id, created_at = updated_at = now, never
  // used) and, with an embedding function, its content's vector; an
  // embedding failure only logs. The stored memory.
  Memory_result<Memory_object> add(const std::string& content, const std::optional<std::string>& summary = {},
                                   const std::optional<std::string>& scope = {}, const Types::json_pairs& metadata = {},
                                   const std::vector<std::string>& categories = {}, const std::string& source = "");

  // The memories matching `query` in `mode` (resolve_mode), best first, at
  // most `limit`; only those of `scope` when given. Every memory returned has
  // its usage count raised and last_used_at set in the file; the returned
  // objects hold the values from before. A query blank after trimming, or
  // of punctuation alone, finds nothing; one of more than kMaxQueryTerms
  // distinct terms fails (see sanitize_fts_query). Vector: Embedding_not_configured without an embedding
  // function; Database_error "embedding failed: %s"; nearest first. Hybrid
  // falls back to full text when embedding or the fused query fails.
  Memory_result<std::vector<Memory_object>> search(const std::optional<search_mode>& mode,
                                                   const std::optional<std::string>& scope, std::int64_t limit,
                                                   const std::string& query);

  // Replaces the memory `object.id` by a new one (fresh id, the object's
  // fields and created_at, updated_at now, no vector) in one transaction:
  // when the old row cannot be deleted nothing changes. An id without a row
  // just adds. The stored row is never used (no last_used_at, usage count
  // 0); the answer is the object with the new id and updated_at, its
  // last_used_at and usage_count as the argument gave them.
  Memory_result<Memory_object> update(const Memory_object& object);
  // Database_error "not found" when no memory has `id`.
  Memory_result<void> delete_(const std::string& id);
  Memory_result<std::optional<Memory_object>> get(const std::string& id);
  // Stores `object` under its own id with updated_at now, replacing a memory
  // of that id in one transaction; with an embedding function, its vector.
  Memory_result<Memory_object> upsert(const Memory_object& object);
  // Most recently used first, never-used last, ties by usage count.
  Memory_result<std::vector<Memory_object>> list_all(const std::optional<std::string>& scope = {},
                                                     std::int64_t limit = 50);
  // One line per memory of list_all: "- <id>[ [<scope>]][ (<categories>)] —
  // <summary, or the first 80 bytes of the content>\n" (never cutting a
  // UTF-8 character); "" when there is none or list_all fails.
  std::string render_index(std::int64_t limit = 50, const std::optional<std::string>& scope = {});
  // Closes the file once no operation runs; a refusal is logged. Later
  // operations answer Database_error.
  void close();

  // The three searches of `search`, without lock or usage bump.
  Memory_result<std::vector<Memory_object>> search_fts(const std::optional<std::string>& scope, std::int64_t limit,
                                                       const std::string& query);
  Memory_result<std::vector<Memory_object>> search_vec(const std::optional<std::string>& scope, std::int64_t limit,
                                                       const std::vector<double>& vector);
  Memory_result<std::vector<Memory_object>> hybrid_search(const std::optional<std::string>& scope,
                                                          std::int64_t limit, const std::string& query,
                                                          const std::vector<double>& vector,
                                                          double fts_weight = kFtsWeight,
                                                          double vec_weight = kVecWeight, int rrf_k = kRrfK);

  // How many tokens the full-text tokenizer finds in a query term.
  using token_counter = std::function<std::size_t(std::string_view term)>;
  // The FTS5 query of a user's text: trimmed (blank, tab, CR, LF, FF), split
  // at runs of blanks and tabs, each distinct term once (where it first
  // stands; a repeated term would not change the AND) and only when it holds
  // a token (a term of punctuation alone would match nothing), quoted with
  // inner quotes doubled, joined with " AND ". "" when no term is left.
  // Database_error "query has more than 1000 distinct terms" when the terms
  // left hold more than kMaxQueryTerms tokens (a term the tokenizer splits,
  // such as "a-b", is a phrase of several to FTS5, and costs as much).
  static Memory_result<std::string> sanitize_fts_query(std::string_view text, const token_counter& count_tokens);
  // Fts, Vector and Hybrid unchanged; none or Auto: Hybrid with an embedding
  // function, else Fts.
  static search_mode resolve_mode(const std::optional<search_mode>& mode, bool has_embedding);
  // Each component as a 32-bit IEEE float, little-endian.
  static std::string float_array_to_blob(const std::vector<double>& vector);

  // The vector extension file: VEY_VEC_EXTENSION_PATH when a file exists
  // there, else the first existing file of vec_extension_candidates for the
  // running executable's directory. Never the current directory.
  static std::optional<std::string> resolve_vec_extension_path();
  // `exe_dir` joined with the file name, with "../lib/ffi/" and the file
  // name, then /usr/local/lib/vey and /usr/local/share/vey (the first two
  // left out when `exe_dir` is empty).
  static std::vector<std::string> vec_extension_candidates(std::string_view exe_dir, std::string_view file_name);

  // Whether the vec0 table is usable on this connection.
  bool has_vector_table() const { return vector_table_; }

 private:
  template <class F>
  auto reading(F&& f) {
    return mutex_.with_read(std::forward<F>(f));
  }
  template <class F>
  auto writing(F&& f) {
    return mutex_.with_write(std::forward<F>(f));
  }

  Memory_result<std::vector<Memory_object>> search_locked(search_mode mode, const std::optional<std::string>& scope,
                                                          std::int64_t limit, const std::string& query);
  Memory_result<std::vector<Memory_object>> list_all_locked(const std::optional<std::string>& scope,
                                                            std::int64_t limit);
  // Runs `body` inside BEGIN ... COMMIT, rolling back on its error.
  template <class T, class F>
  Memory_result<T> in_transaction(F&& body);
  // sanitize_fts_query with the full-text table's own tokenizer.
  Memory_result<std::string> fts_query(std::string_view text);
  void insert_embedding(std::int64_t row_id, const std::string& content);
  void bump_usage(const std::vector<Memory_object>& found);

  Sqlite::Connection db_;  // guarded by mutex_
  Fiber_mutex mutex_;
  const std::int64_t dimension_;
  const embedding_function embed_;
  bool vector_table_ = false;  // set at creation
};

}  // namespace vey::Vey_memory
