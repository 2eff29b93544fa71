// Internal to the vector store: the constructors of its two kinds.
#pragma once

#include <memory>
#include <optional>

#include "rag/hnsw.hpp"
#include "rag/vector_store.hpp"
#include "sqlite/sqlite.hpp"

namespace vey::Vector_store {

// A store over an open connection whose schema exists.
std::shared_ptr<t> make_sqlite_store(Sqlite::Connection db, std::int64_t dimension);

// A store over an index of the same dimension.
std::shared_ptr<t> make_hnsw_store(Hnsw::t index);

// The error of an operation on a closed store.
Types::error_category closed_error();

// Calls f on every element, whatever earlier calls answered; the error of the
// last failing one, or nothing.
template <class Range, class F>
Result<void> for_each_keeping_last_error(const Range& elements, F&& f) {
  std::optional<Types::error_category> last;
  for (const auto& element : elements)
    if (Result<void> done = f(element); !done) last = std::move(done.error());
  if (last) return std::unexpected(std::move(*last));
  return {};
}

}  // namespace vey::Vector_store
