/*
 * Finds approximate nearest neighbours in a layered graph held in memory. Each inserted vector
 * gets a new slot number, which indexes the per-node arrays, and a random top layer; layer 0 holds
 * every node and higher layers ever fewer. insert and search both descend from entry_point_
 * through search_layer on float copies of the vectors, and search then recomputes the distances it
 * reports from the original doubles. delete_ marks a slot without freeing it, so slot numbers hold
 * until close. Even const searches write visited_ and epoch_, so calls on one index must not
 * overlap.
 */
#include "rag/hnsw.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace vey::Hnsw {

using Types::error_category;

namespace {

// Four independent sums of four lanes each: GCC's generic vectors become SIMD
// instructions on every target without naming one.
using lanes = float __attribute__((vector_size(16)));

// Copies through memcpy because `p` need not be aligned to 16 bytes, which reading it through a
// `lanes*` would require.
lanes load(const float* p) {
  lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float sum_lanes(lanes v) { return v[0] + v[1] + v[2] + v[3]; }

// Takes 16 floats a round and the rest one by one: for n = 35, two rounds cover 32 and the tail
// loop adds 3. Float addition depends on order, so regrouping the sums can change the last bits of
// a distance and with them the order of near ties.
float dot(const float* a, const float* b, std::size_t n) {
  lanes s0{}, s1{}, s2{}, s3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load(a + i) * load(b + i);
    s1 += load(a + i + 4) * load(b + i + 4);
    s2 += load(a + i + 8) * load(b + i + 8);
    s3 += load(a + i + 12) * load(b + i + 12);
  }
  float sum = sum_lanes((s0 + s1) + (s2 + s3));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float squared_l2(const float* a, const float* b, std::size_t n) {
  lanes s0{}, s1{}, s2{}, s3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    lanes d0 = load(a + i) - load(b + i), d1 = load(a + i + 4) - load(b + i + 4);
    lanes d2 = load(a + i + 8) - load(b + i + 8), d3 = load(a + i + 12) - load(b + i + 12);
    s0 += d0 * d0;
    s1 += d1 * d1;
    s2 += d2 * d2;
    s3 += d3 * d3;
  }
  float sum = sum_lanes((s0 + s1) + (s2 + s3));
  for (; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return sum;
}

double norm(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Under Cosine a vector shorter than this counts as having no direction. to_search turns it into
// zeros, so its dot product with anything is 0 and its distance 1, and exact_distance returns the
// same 1.0 instead of dividing by almost nothing.
constexpr double kZeroNorm = 1e-10;

// Ascending, NaN below every number; a stable sort keeps ties in place.
template <class D>
bool nearer(D a, D b) {
  // Plain `<` with NaN is not the strict weak ordering that std::stable_sort requires; two NaNs
  // compare as equal here.
  if (std::isnan(a)) return !std::isnan(b);
  return a < b;
}

// A binary heap over (distance, slot) whose sifting moves an element only
// past strictly worse ones, so that equal distances keep their places.
template <bool Max>
class heap {
 public:
  using entry = std::pair<float, std::uint32_t>;
  bool empty() const { return a_.empty(); }
  std::size_t size() const { return a_.size(); }
  const entry& peek() const { return a_.front(); }
  void reserve(std::size_t n) { a_.reserve(n); }

  void push(entry e) {
    a_.push_back(e);
    std::size_t i = a_.size() - 1;
    while (i > 0) {
      std::size_t parent = (i - 1) / 2;
      if (!better(a_[i].first, a_[parent].first)) break;
      std::swap(a_[i], a_[parent]);
      i = parent;
    }
  }

  // The heap must not be empty. The last entry replaces the root and sinks towards the better
  // child; with a single entry, n becomes 0 and the loop ends at once.
  entry pop() {
    entry top = a_.front();
    a_.front() = a_.back();
    a_.pop_back();
    std::size_t i = 0;
    const std::size_t n = a_.size();
    for (;;) {
      std::size_t best = i, l = 2 * i + 1, r = l + 1;
      if (l < n && better(a_[l].first, a_[best].first)) best = l;
      if (r < n && better(a_[r].first, a_[best].first)) best = r;
      if (best == i) break;
      std::swap(a_[i], a_[best]);
      i = best;
    }
    return top;
  }

 private:
  // Max puts the largest distance at the root, otherwise the smallest is there. Entry i has its
  // children at 2i + 1 and 2i + 2.
  static bool better(float x, float y) { return Max ? x > y : x < y; }
  std::vector<entry> a_;
};

std::vector<std::uint32_t> ids_of(const t::scored& found) {
  std::vector<std::uint32_t> ids;
  ids.reserve(found.size());
  for (const auto& [d, slot] : found) ids.push_back(slot);
  return ids;
}

}  // namespace

Result<t> t::create(std::int64_t dimension, std::int64_t m, std::int64_t ef_construction, std::int64_t ef_search,
                    metric metric) {
  for (auto [name, value] : {std::pair{"dimension", dimension}, std::pair{"m", m},
                             std::pair{"ef_construction", ef_construction}, std::pair{"ef_search", ef_search}})
    if (value <= 0)
      return std::unexpected(error_category::Invalid_input{fmt::format("HNSW: {} must be > 0 (got {})", name, value)});
  t index;
  index.dimension_ = dimension;
  index.m_ = m;
  // Layer 0 allows twice as many edges as the others; doubling stops at the largest int64 because
  // signed overflow is undefined.
  index.m0_ = m > std::numeric_limits<std::int64_t>::max() / 2 ? std::numeric_limits<std::int64_t>::max() : 2 * m;
  index.ef_construction_ = ef_construction;
  index.ef_search_ = ef_search;
  index.metric_ = metric;
  // A small edge limit gives every slot a fixed block in level0_: the edge count, then room for
  // m0_ ids. With m = 16 that is a stride of 33 words. Above kFlatLimit each slot gets its own
  // vector, so a huge m reserves nothing up front.
  index.flat_ = index.m0_ <= kFlatLimit;
  index.stride_ = index.flat_ ? static_cast<std::size_t>(index.m0_) + 1 : 0;
  // The level generator starts from random bytes, so the same inserts can build different graphs
  // in two indexes.
  std::string seed = Random::bytes(sizeof(std::uint64_t));
  std::uint64_t s = 0;
  std::memcpy(&s, seed.data(), sizeof s);
  index.rng_.seed(s);
  return index;
}

// The result views the index's own storage: set_list on the same slot and layer changes it, and
// append_node may move it. `layer` must not exceed the slot's level, as upper_[slot] holds only
// layers 1 to that level. In the flat form with stride 33, slot 2 has its count at word 66 and its
// ids from word 67.
std::span<const std::uint32_t> t::list(std::uint32_t slot, int layer) const {
  if (layer > 0) return upper_[slot][static_cast<std::size_t>(layer - 1)];
  if (!flat_) return level0_lists_[slot];
  const std::uint32_t* at = level0_.data() + slot * stride_;
  return {at + 1, at[0]};
}

// `ids` must not view the list being replaced, since vector::assign does not accept a range of its
// own elements; callers pass separate vectors. In the flat form a list longer than max_edges would
// run into the next slot's block.
void t::set_list(std::uint32_t slot, int layer, std::span<const std::uint32_t> ids) {
  assert(ids.size() <= max_edges(layer));
  if (layer > 0) {
    upper_[slot][static_cast<std::size_t>(layer - 1)].assign(ids.begin(), ids.end());
  } else if (!flat_) {
    level0_lists_[slot].assign(ids.begin(), ids.end());
  } else {
    std::uint32_t* at = level0_.data() + slot * stride_;
    at[0] = static_cast<std::uint32_t>(ids.size());
    std::copy(ids.begin(), ids.end(), at + 1);
  }
}

std::size_t t::max_edges(int layer) const { return static_cast<std::size_t>(layer == 0 ? m0_ : m_); }

// Cosine: 1 - dot of the normalised vectors; L2: squared, which orders as
// the distance does (reported distances are recomputed exactly).
float t::distance(const float* a, const float* b) const {
  return metric_ == metric::Cosine ? 1.0f - dot(a, b, dim()) : squared_l2(a, b, dim());
}

std::vector<float> t::to_search(std::span<const double> vector) const {
  std::vector<float> out(vector.size(), 0.0f);
  double scale = 1.0;
  if (metric_ == metric::Cosine) {
    double n = norm(vector);
    if (n < kZeroNorm) return out;
    scale = 1.0 / n;
  }
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = static_cast<float>(vector[i] * scale);
  return out;
}

// The distance the caller sees, in double precision from the inserted
// values; `query` is normalised for Cosine.
double t::exact_distance(std::span<const double> query, std::uint32_t slot) const {
  // vectors_ holds the values as inserted, so Cosine divides by the stored norm here. For query
  // (1, 0) and stored (3, 4): s = 3, n = 5, distance 1 - 3/5 = 0.4.
  std::span<const double> v(vectors_.data() + slot * dim(), dim());
  double s = 0.0;
  if (metric_ == metric::Cosine) {
    double n = norm(v);
    if (n < kZeroNorm) return 1.0;
    for (std::size_t i = 0; i < v.size(); ++i) s += query[i] * v[i];
    return 1.0 - s / n;
  }
  for (std::size_t i = 0; i < v.size(); ++i) s += (query[i] - v[i]) * (query[i] - v[i]);
  return std::sqrt(s);
}

int t::draw_level() {
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  if (r <= 0.0 || r >= 1.0 || m_ == 1) return 0;
  return static_cast<int>(std::floor(-std::log(r) / std::log(static_cast<double>(m_))));
}

// Best-first walk of one layer. `candidates` yields the nearest node still to expand, while
// `results` keeps the best `ef` with the farthest on top, ready to be dropped. Returns them
// nearest first, or nothing without live entry points. Deleted nodes are neither returned nor
// walked through.
t::scored t::search_layer(const float* query, const std::vector<std::uint32_t>& entry_points, std::size_t ef,
                          int layer) const {
  if (entry_points.empty()) return {};
  if (visited_.size() < names_.size()) visited_.resize(names_.size(), 0);
  // A slot is visited when its mark equals the current epoch, which saves clearing visited_ for
  // each call. When the counter wraps to 0, old marks could match again, so all are reset and
  // counting restarts at 1.
  if (++epoch_ == 0) {
    std::fill(visited_.begin(), visited_.end(), 0);
    epoch_ = 1;
  }
  heap<false> candidates;
  heap<true> results;
  // ef may exceed the number of nodes by far; the heaps never do.
  const std::size_t bound = std::min(ef, names_.size()) + entry_points.size() + 1;
  // Only a first estimate: more nodes than this may be queued on the way, and the vector then
  // grows.
  candidates.reserve(2 * bound);
  results.reserve(bound);
  for (std::uint32_t ep : entry_points) {
    if (deleted_[ep]) continue;
    float d = distance(query, search_vector(ep));
    visited_[ep] = epoch_;
    candidates.push({d, ep});
    results.push({d, ep});
  }
  while (!candidates.empty()) {
    auto [cd, c] = candidates.pop();
    float farthest = results.empty() ? std::numeric_limits<float>::infinity() : results.peek().first;
    // Every candidate also went into `results`, so for ordinary numbers one can be farther than
    // the farthest result only after `results` has dropped an entry. The walk therefore does not
    // stop early while there is still room.
    if (cd > farthest) break;
    const auto neighbors = list(c, layer);
    if (!neighbors.empty()) __builtin_prefetch(search_vector(neighbors[0]));
    for (std::size_t j = 0; j < neighbors.size(); ++j) {
      if (j + 1 < neighbors.size()) {
        __builtin_prefetch(search_vector(neighbors[j + 1]));
        __builtin_prefetch(&visited_[neighbors[j + 1]]);
      }
      std::uint32_t n = neighbors[j];
      if (visited_[n] == epoch_ || (deleted_count_ > 0 && deleted_[n])) continue;
      visited_[n] = epoch_;
      float d = distance(query, search_vector(n));
      if (results.size() < ef || d < results.peek().first) {
        candidates.push({d, n});
        results.push({d, n});
        if (results.size() > ef) results.pop();
      }
    }
  }
  scored out(results.size());
  // Popping yields the farthest first, so filling from the back leaves the nearest at the front.
  for (std::size_t i = out.size(); i-- > 0;) out[i] = results.pop();
  return out;
}

// Keeps a candidate only if no node already selected is closer to it than the base node is, which
// spreads edges over directions. On a line with squared distances, base 0, candidates 1, 2 and -3
// and limit 2: 1 is kept; 2 is dropped, being 1 from node 1 but 4 from the base; -3 is kept, as 16
// >= 9. It may return fewer than `limit`, but when the candidates fit they all pass unfiltered.
std::vector<std::uint32_t> t::select_heuristic(scored candidates, std::size_t limit) const {
  std::vector<std::uint32_t> selected;
  if (candidates.size() <= limit) return ids_of(candidates);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return nearer(a.first, b.first); });
  for (const auto& [dc, c] : candidates) {
    if (selected.size() >= limit) break;
    bool keep = std::all_of(selected.begin(), selected.end(), [&](std::uint32_t s) {
      return distance(search_vector(c), search_vector(s)) >= dc;
    });
    if (keep) selected.push_back(c);
  }
  return selected;
}

void t::link_back(std::uint32_t from, std::uint32_t to, int layer) {
  const auto current = list(from, layer);
  std::vector<std::uint32_t> links;
  links.reserve(current.size() + 1);
  // The new link goes first so that the stable sort tries it before older links at the same
  // distance. It may still be pruned, which leaves an edge in one direction only.
  links.push_back(to);
  links.insert(links.end(), current.begin(), current.end());
  if (links.size() > max_edges(layer)) {
    scored members;
    members.reserve(links.size());
    for (std::uint32_t x : links) members.emplace_back(distance(search_vector(from), search_vector(x)), x);
    links = select_heuristic(std::move(members), max_edges(layer));
  }
  set_list(from, layer, links);
}

// Every per-slot array must grow here by one entry, or later slots would read another node's data.
// `id` goes into ids_ before it is moved into names_.
void t::append_node(std::string id, int level, std::span<const double> vector, std::string payload) {
  auto slot = slot_count();
  ids_.emplace(id, slot);
  names_.push_back(std::move(id));
  levels_.push_back(level);
  deleted_.push_back(0);
  vectors_.insert(vectors_.end(), vector.begin(), vector.end());
  auto search = to_search(vector);
  search_.insert(search_.end(), search.begin(), search.end());
  if (flat_)
    level0_.resize(level0_.size() + stride_, 0);
  else
    level0_lists_.emplace_back();
  upper_.emplace_back(static_cast<std::size_t>(level));
  payloads_.push_back(std::move(payload));
  ++next_id_;
}

// All checks come before the first change, so a refused insert leaves the index as it was.
Result<void> t::insert(std::string_view id, std::span<const double> vector, std::string payload) {
  if (static_cast<std::int64_t>(vector.size()) != dimension_)
    return std::unexpected(error_category::Invalid_input{fmt::format(
        "HNSW.insert: dimension mismatch (expected {}, got {} for id {})", dimension_, vector.size(), id)});
  if (contains(id))
    return std::unexpected(error_category::Invalid_input{fmt::format("HNSW.insert: duplicate id '{}'", id)});
  // A loaded file may carry an id counter at its limit.
  if (slot_count() == std::numeric_limits<std::uint32_t>::max() || next_id_ == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(error_category::Invalid_input{"HNSW.insert: the index is full"});

  const int level = draw_level();
  const std::uint32_t slot = slot_count();
  append_node(std::string(id), level, vector, std::move(payload));
  if (!entry_point_) {
    entry_point_ = slot;
    max_level_ = level;
    return {};
  }
  // This points into search_, which stays put because append_node has already run and nothing
  // below adds a node.
  const float* query = search_vector(slot);
  std::vector<std::uint32_t> current{*entry_point_};
  // Above the new node's level, only the single nearest node is carried down. With max_level_ 3
  // and level 1, layers 3 and 2 are walked this way, then layers 1 and 0 get links.
  for (int layer = max_level_; layer > level; --layer) current = ids_of(search_layer(query, current, 1, layer));
  for (int layer = std::min(max_level_, level); layer >= 0; --layer) {
    auto found = search_layer(query, current, static_cast<std::size_t>(ef_construction_), layer);
    // At most m_ links are chosen even on layer 0; the rest of its larger limit is filled by links
    // back from later nodes.
    const auto selected = select_heuristic(found, static_cast<std::size_t>(m_));
    set_list(slot, layer, selected);
    for (std::uint32_t b : selected) link_back(b, slot, layer);
    // All nodes found, not just the selected ones, start the next layer down; a node on one layer
    // is also on those below.
    current = ids_of(found);
  }
  // Done last, since the loops above must start from the old entry point, which already has links.
  if (level > max_level_) {
    entry_point_ = slot;
    max_level_ = level;
  }
  return {};
}

// k <= 0 gives an empty result before the dimension is looked at; otherwise a wrong dimension
// throws, where insert returns an error. At most ef_search_ neighbours come back: k = 100 with
// ef_search 50 gives 50 or fewer.
std::vector<neighbor> t::search(std::span<const double> query, std::int64_t k) const {
  if (k <= 0) return {};
  if (static_cast<std::int64_t>(query.size()) != dimension_)
    throw std::invalid_argument(
        fmt::format("HNSW.search: dimension mismatch (expected {}, got {})", dimension_, query.size()));
  if (!entry_point_) return {};
  const auto q = to_search(query);
  std::vector<std::uint32_t> current{*entry_point_};
  for (int layer = max_level_; layer >= 1; --layer) current = ids_of(search_layer(q.data(), current, 1, layer));
  auto found = search_layer(q.data(), current, static_cast<std::size_t>(ef_search_), 0);
  if (static_cast<std::int64_t>(found.size()) > k) found.resize(static_cast<std::size_t>(k));

  std::vector<double> exact_query(query.begin(), query.end());
  if (metric_ == metric::Cosine) {
    double n = norm(query);
    for (double& x : exact_query) x = n < kZeroNorm ? 0.0 : x / n;
  }
  std::vector<neighbor> out;
  out.reserve(found.size());
  for (const auto& [d, slot] : found) out.push_back(neighbor{names_[slot], exact_distance(exact_query, slot)});
  // The cut to k used float distances; the exact ones can order close neighbours differently, so
  // they are sorted again.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return nearer(a.distance, b.distance); });
  return out;
}

// The slot keeps its id, vector, payload and own lists, so deleting the same id again succeeds,
// and the deleted_ check keeps it from being counted twice.
Result<void> t::delete_(std::string_view id) {
  auto it = ids_.find(std::string(id));
  if (it == ids_.end())
    return std::unexpected(error_category::Invalid_input{fmt::format("HNSW.delete: id '{}' not found", id)});
  const std::uint32_t slot = it->second;
  if (!deleted_[slot]) {
    deleted_[slot] = 1;
    ++deleted_count_;
  }
  // Only nodes that the slot links to are updated. Others may still hold a one-way edge to it,
  // which search_layer skips through deleted_.
  for (int layer = 0; layer <= levels_[slot]; ++layer) {
    const auto own = list(slot, layer);
    for (std::uint32_t n : std::vector<std::uint32_t>(own.begin(), own.end())) {
      const auto theirs = list(n, layer);
      std::vector<std::uint32_t> kept(theirs.begin(), theirs.end());
      std::erase(kept, slot);
      set_list(n, layer, kept);
    }
  }
  if (entry_point_ == slot) {
    entry_point_.reset();
    max_level_ = -1;
    // Picks the live node with the highest level, the lowest slot among equals. If none is left,
    // entry_point_ stays empty and the next insert starts the graph afresh.
    for (std::uint32_t s = 0; s < slot_count(); ++s)
      if (!deleted_[s] && levels_[s] > max_level_) {
        entry_point_ = s;
        max_level_ = levels_[s];
      }
  }
  return {};
}

std::int64_t t::size() const { return static_cast<std::int64_t>(names_.size()) - deleted_count_; }

bool t::contains(std::string_view id) const { return ids_.contains(std::string(id)); }

// An unknown id gives a reference to a shared empty string; any other reference points into
// payloads_ and must not be used after close.
const std::string& t::payload(std::string_view id) const {
  static const std::string none;
  auto it = ids_.find(std::string(id));
  return it == ids_.end() ? none : payloads_[it->second];
}

// Empties the per-slot arrays together, as they share slot numbers; the settings stay. epoch_ can
// run on, because visited_ grows again from zeros, which match no epoch in use.
void t::close() {
  names_.clear();
  ids_.clear();
  levels_.clear();
  deleted_.clear();
  deleted_count_ = 0;
  vectors_.clear();
  search_.clear();
  level0_.clear();
  level0_lists_.clear();
  upper_.clear();
  payloads_.clear();
  visited_.clear();
  entry_point_.reset();
  max_level_ = -1;
}

}  // namespace vey::Hnsw
