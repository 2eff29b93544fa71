// An in-memory approximate nearest-neighbour index over fixed-dimension
// vectors (a hierarchical navigable small-world graph), keyed by text ids,
// with a file form.
//
// Every vector is a node on layers 0 up to a randomly drawn level; layer 0
// keeps up to m0 = 2m links per node, higher layers m, and a new node selects
// at most m neighbours on every layer. Searches descend greedily from the top
// layer and widen to ef_search on layer 0. Deleted nodes stay as tombstones:
// their ids remain known and searches skip them.
//
// Each node may carry a payload (opaque bytes kept beside its vector, in
// memory and in the file).
//
// Thread safety: none. An index is used by one thread at a time, searches
// included (they share a visited table); the vector store serialises access
// with its mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types/error.hpp"

namespace vey::Hnsw {

enum class metric {
  Cosine,  // 1 - dot product of the normalised vectors; a zero vector is at 1 from all
  L2,      // Euclidean distance
};

// A search hit: the caller's id and its distance to the query.
struct neighbor {
  std::string id;
  double distance = 0.0;
  bool operator==(const neighbor&) const = default;
};

class t {
 public:
  // An empty index. Invalid_input, checked in this order: "HNSW: dimension
  // must be > 0 (got %d)", "HNSW: m must be > 0 (got %d)", "HNSW:
  // ef_construction must be > 0 (got %d)", "HNSW: ef_search must be > 0 (got
  // %d)". Levels are drawn from a generator seeded from the entropy source.
  static Result<t> create(std::int64_t dimension, std::int64_t m = 16, std::int64_t ef_construction = 200,
                          std::int64_t ef_search = 50, metric metric = metric::Cosine);

  // Reads an index written by save: its parameters, metric, id counter,
  // graph and payloads. The file is checked as it is read (sizes, counts,
  // link targets, ids), never trusted. Internal "HNSW.load: bad magic",
  // "HNSW.load: unsupported version %d", or "HNSW.load: <cause>" for a missing,
  // unreadable, short or inconsistent file.
  static Result<t> load(const std::string& path);

  // Adds a node. Invalid_input "HNSW.insert: dimension mismatch (expected
  // %d, got %d for id %s)", "HNSW.insert: duplicate id '%s'" (deleted ids
  // included) or "HNSW.insert: the index is full" (no slot or internal id
  // left); a failed insert changes nothing.
  Result<void> insert(std::string_view id, std::span<const double> vector, std::string payload = {});

  // At most min(k, ef_search) live nodes nearest to `query`, nearest first;
  // empty for k <= 0 or an empty index. Throws std::invalid_argument
  // "HNSW.search: dimension mismatch (expected %d, got %d)" for a query of
  // the wrong length (unless k <= 0).
  std::vector<neighbor> search(std::span<const double> query, std::int64_t k) const;

  // Marks the node deleted and unlinks it from the lists of the nodes it
  // links to; a deleted entry point moves to a live node of the highest
  // level. Deleting a deleted id succeeds again. Invalid_input
  // "HNSW.delete: id '%s' not found" for an id never inserted.
  Result<void> delete_(std::string_view id);

  // Live nodes (inserted minus deleted).
  std::int64_t size() const;
  // Whether the id was ever inserted since the last close (deleted ids too).
  bool contains(std::string_view id) const;
  // The payload of a known id; empty for an unknown one.
  const std::string& payload(std::string_view id) const;

  // Writes the index to `path` ("HNSW", version 1 big-endian, then the
  // payload) through a temporary file renamed over it, created owner-only, so
  // a failed save leaves an earlier file whole. Internal "HNSW.save: <cause>".
  Result<void> save(const std::string& path) const;

  // Forgets every node; the counter of internal ids goes on.
  void close();

  std::int64_t dimension() const { return dimension_; }
  std::int64_t m() const { return m_; }
  std::int64_t ef_construction() const { return ef_construction_; }
  std::int64_t ef_search() const { return ef_search_; }
  metric distance_metric() const { return metric_; }

  // Makes the level draws repeatable.
  void reseed_for_tests(std::uint64_t seed) { rng_.seed(seed); }

  // A search result before ids are attached: (distance, slot), nearest first.
  using scored = std::vector<std::pair<float, std::uint32_t>>;

 private:
  friend struct file_access;
  t() = default;

  // Nodes live in dense arrays indexed by slot. Internal ids are counted by
  // next_id_, which close does not reset: slot s of the current nodes has the
  // internal id next_id_ - slot_count() + s.
  std::uint32_t slot_count() const { return static_cast<std::uint32_t>(names_.size()); }
  std::span<const std::uint32_t> list(std::uint32_t slot, int layer) const;
  // At most max_edges(layer) ids.
  void set_list(std::uint32_t slot, int layer, std::span<const std::uint32_t> ids);
  std::size_t max_edges(int layer) const;
  const float* search_vector(std::uint32_t slot) const { return search_.data() + slot * dim(); }
  std::size_t dim() const { return static_cast<std::size_t>(dimension_); }
  float distance(const float* a, const float* b) const;
  double exact_distance(std::span<const double> query_search, std::uint32_t slot) const;
  std::vector<float> to_search(std::span<const double> vector) const;
  int draw_level();
  scored search_layer(const float* query, const std::vector<std::uint32_t>& entry_points, std::size_t ef,
                      int layer) const;
  std::vector<std::uint32_t> select_heuristic(scored candidates, std::size_t limit) const;
  void link_back(std::uint32_t from, std::uint32_t to, int layer);
  void append_node(std::string id, int level, std::span<const double> vector, std::string payload);

  std::int64_t dimension_ = 0;
  std::int64_t m_ = 0;
  std::int64_t m0_ = 0;
  std::int64_t ef_construction_ = 0;
  std::int64_t ef_search_ = 0;
  metric metric_ = metric::Cosine;

  std::vector<std::string> names_;                    // slot -> caller's id
  std::unordered_map<std::string, std::uint32_t> ids_;  // caller's id -> slot
  std::vector<int> levels_;
  std::vector<unsigned char> deleted_;
  std::int64_t deleted_count_ = 0;
  std::vector<double> vectors_;  // slot * dimension: the inserted values
  std::vector<float> search_;    // slot * dimension: normalised for Cosine
  // Layer-0 lists sit in one flat array, a count and m0 slots per node, so
  // that a search finds a node's list at a computed place; an index whose m0
  // exceeds kFlatLimit keeps them as vectors instead. Lists above layer 0
  // (few nodes have them) are vectors: upper_[slot][layer - 1].
  static constexpr std::int64_t kFlatLimit = 256;
  bool flat_ = true;
  std::size_t stride_ = 0;  // m0 + 1 when flat
  std::vector<std::uint32_t> level0_;
  std::vector<std::vector<std::uint32_t>> level0_lists_;
  std::vector<std::vector<std::vector<std::uint32_t>>> upper_;
  std::vector<std::string> payloads_;

  std::optional<std::uint32_t> entry_point_;
  int max_level_ = -1;
  std::int64_t next_id_ = 0;

  std::mt19937_64 rng_;
  mutable std::vector<std::uint16_t> visited_;  // slot -> epoch of its last visit
  mutable std::uint16_t epoch_ = 0;
};

}  // namespace vey::Hnsw
