/*
 * Turns a backend description into a store and passes operations on to it. The free functions
 * settle what does not depend on the kind, empty lists and the length of a query, and then call
 * the store's virtual methods, which rely on those checks. Whether the store is closed is left to
 * the kinds, so adding an empty list succeeds even after close.
 */
#include "rag/vector_store.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "rag/vector_store_kinds.hpp"

namespace vey::Vector_store {

using Types::error_category;

error_category closed_error() { return error_category::Internal{"Vector_store: closed"}; }

Result<std::shared_ptr<t>> create_for_backend(const vector_store_backend& backend) {
  if (const auto* sqlite = std::get_if<Sqlite_vec>(&backend))
    return create(sqlite->path, sqlite->extension_path, sqlite->dimension);
  const auto& hnsw = std::get<Hnsw_backend>(backend);
  std::error_code ec;
  // The overload taking an error_code reports a failed existence test as false instead of
  // throwing, so such a path leads to a new empty index.
  if (hnsw.persist_path && std::filesystem::exists(*hnsw.persist_path, ec)) {
    auto loaded = Hnsw::t::load(*hnsw.persist_path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The store takes its dimension from the index. A mismatch let through here would show only
    // later, when queries of the configured length throw in search.
    if (loaded->dimension() != hnsw.dimension)
      return std::unexpected(error_category::Invalid_input{fmt::format(
          "HNSW.load: dimension mismatch (index {}, configured {})", loaded->dimension(), hnsw.dimension)});
    return make_hnsw_store(std::move(*loaded));
  }
  auto created = Hnsw::t::create(hnsw.dimension, hnsw.m, hnsw.ef_construction, hnsw.ef_search, Hnsw::metric::Cosine);
  if (!created) return std::unexpected(std::move(created.error()));
  return make_hnsw_store(std::move(*created));
}

Result<void> add(t& store, const std::vector<item>& items) {
  if (items.empty()) return {};
  return store.add_items(items);
}

Result<std::vector<hit>> search(t& store, std::span<const double> query, std::int64_t k) {
  if (static_cast<std::int64_t>(query.size()) != store.dimension())
    throw std::invalid_argument(fmt::format("Vector_store.search: query dimension mismatch (expected {}, got {})",
                                            store.dimension(), query.size()));
  return store.search_nearest(query, k);
}

Result<void> delete_(t& store, const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  return store.delete_ids(ids);
}

Result<bool> contains(t& store, std::string_view id) { return store.holds(id); }

void close(t& store) { store.close_store(); }

std::optional<Json> json_string_to_doc(std::string_view text) {
  if (text.empty() || text == "NULL") return std::nullopt;
  auto parsed = Json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

error_category sqlite_error_to_category(std::string_view text) {
  return error_category::Internal{"SQLite: " + std::string(text)};
}

std::string vector_text(std::span<const double> vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ", ";
    std::string element = fmt::format("{:.12g}", vector[i]);
    // 3.0 prints as "3" and becomes "3."; "0.5" and "1e-05" hold another character and stay as
    // they are.
    if (element.find_first_not_of("0123456789-") == std::string::npos) element += '.';
    out += element;
  }
  return out + "]";
}

}  // namespace vey::Vector_store
