// The long-term memory store's records: its error type, one memory with its
// JSON form, the search modes and the record of store operations.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Vey_memory {

namespace Memory_error {
struct Entry_not_found {};
struct Invalid_scope {};
struct Embedding_not_configured {};
struct Fts5_unavailable {
  std::string text;
};
struct Database_error {
  std::string text;
};
using t = std::variant<Entry_not_found, Invalid_scope, Embedding_not_configured, Fts5_unavailable, Database_error>;

// "memory entry not found", "invalid or missing scope", "embedding service
// not configured", "FTS5 unavailable: %s", "database error: %s".
std::string to_string(const t& error);
}  // namespace Memory_error

template <class T>
using Memory_result = std::expected<T, Memory_error::t>;

// One memory. Times are seconds since the epoch.
struct Memory_object {
  std::string id;  // a version-4 UUID made when the memory is added
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::string> scope;
  Types::json_pairs metadata;
  std::vector<std::string> categories;
  double created_at = 0;
  double updated_at = 0;
  std::optional<double> last_used_at;
  std::int64_t usage_count = 0;
  std::string source;  // "" by default; the memory tool writes "tool"

  bool operator==(const Memory_object&) const = default;

  // {"id", "content", "summary", "scope", "metadata" (an object of the
  // pairs), "categories", "created_at", "updated_at", "last_used_at",
  // "usage_count", "source"}; absent values as null, times as floats.
  Json to_json() const;
  // Lenient: "id", "content", "source" strings and "created_at",
  // "updated_at" numbers are required ("memory_object: missing required
  // fields"; a non-object: "memory_object: expected JSON object"); every
  // other member of another type counts as absent; unknown members are
  // ignored.
  static std::expected<Memory_object, std::string> of_json(const Json& json);
};

// Fts: full text. Vector: nearest vectors of the query's embedding. Hybrid:
// reciprocal-rank fusion of both. Auto: Hybrid with an embedding function,
// else Fts.
enum class search_mode { Fts, Vector, Hybrid, Auto };

// One vector per text, or an error text.
using embedding_function =
    std::function<std::expected<std::vector<std::vector<double>>, std::string>(const std::vector<std::string>&)>;

// The operations over one store. Which threads may call them is the store's
// to say; a record made by Sqlite_memory::make_service may be shared by any.
struct Memory_service {
  // content; summary; scope; metadata (default empty); categories (default
  // empty); source (default "") -> the new memory.
  std::function<Memory_result<Memory_object>(const std::string& content, const std::optional<std::string>& summary,
                                             const std::optional<std::string>& scope,
                                             const std::optional<Types::json_pairs>& metadata,
                                             const std::optional<std::vector<std::string>>& categories,
                                             const std::optional<std::string>& source)>
      add;
  // mode; scope; limit (default 5); query -> the memories found, best first.
  std::function<Memory_result<std::vector<Memory_object>>(
      const std::optional<search_mode>& mode, const std::optional<std::string>& scope,
      const std::optional<std::int64_t>& limit, const std::string& query)>
      search;
  std::function<Memory_result<Memory_object>(const Memory_object& object)> update;
  std::function<Memory_result<void>(const std::string& id)> delete_;
  // scope; limit (default 50).
  std::function<Memory_result<std::vector<Memory_object>>(const std::optional<std::string>& scope,
                                                          const std::optional<std::int64_t>& limit)>
      list_all;
  std::function<Memory_result<std::optional<Memory_object>>(const std::string& id)> get;
  std::function<Memory_result<Memory_object>(const Memory_object& object)> upsert;
  std::function<void()> close;
  // limit (default 50); scope -> the index text (never fails).
  std::function<std::string(const std::optional<std::int64_t>& limit, const std::optional<std::string>& scope)>
      render_index;
};

}  // namespace vey::Vey_memory
