// The HNSW index against hnswlib at the same M, ef_construction and ef_search,
// in the same run, single-threaded, taking turns slice by slice: build time, recall@10 against exact
// search, and queries per second, each the median over three seeds of
// low-rank vectors (dimension 128 spanned by 16 directions, plus noise, then
// normalised; cosine distance on both sides, inner product on normalised
// vectors for hnswlib). Then the SQLite vector store's add and search
// throughput beside the same statements issued directly on the same vec0
// table.
//
//   bench_hnsw [N [QUERIES]]     defaults 100000 and 1000
#include <hnswlib/hnswlib.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rag/hnsw.hpp"
#include "rag/vector_store.hpp"

namespace {

using namespace vey;
using Steady = std::chrono::steady_clock;

// The same figures go to both indexes, which is what makes the comparison fair. The dimension is
// also written out as float[128] in the SQL of sqlite_side(), so the two have to change together.
constexpr int kDim = 128;
constexpr int kRank = 16;
constexpr int kK = 10;
constexpr int kM = 16;
constexpr int kEfConstruction = 200;
constexpr int kEfSearch = 50;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Rows of `n` normalised low-rank vectors.
std::vector<std::vector<double>> low_rank(std::size_t n, std::mt19937_64& rng,
                                          const std::vector<std::vector<double>>& basis) {
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> rows(n, std::vector<double>(kDim));
  // Each row is a random mix of the basis directions with a tenth as much noise on every
  // coordinate. Dividing by the length at the end makes the inner product of two rows equal to
  // their cosine similarity, on which the exact search and the hnswlib side both rely.
  for (auto& row : rows) {
    double z[kRank];
    for (double& x : z) x = normal(rng);
    double norm = 0;
    for (int d = 0; d < kDim; ++d) {
      double v = 0.1 * normal(rng);
      for (int r = 0; r < kRank; ++r) v += basis[r][d] * z[r];
      row[d] = v;
      norm += v * v;
    }
    for (double& v : row) v /= std::sqrt(norm);
  }
  return rows;
}

std::vector<float> to_float(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

// Build time in seconds, recall as a fraction from 0 to 1, and queries per second. The zero
// defaults matter, because the build time is summed up slice by slice.
struct side {
  double build = 0, recall = 0, qps = 0;
};

struct run {
  side ours, theirs;
};

// Runs one full comparison. The seed determines the data and is also given to both indexes for
// their own random choices. `n` must be at least kK, since the exact search sorts the first kK
// entries of an array of `n`.
run one_seed(std::uint64_t seed, std::size_t n, std::size_t queries) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> basis(kRank, std::vector<double>(kDim));
  for (auto& b : basis)
    for (double& x : b) x = normal(rng);
  // Points and probes share one basis, so the queries lie near the same subspace as the data.
  // Drawing both from the same generator keeps the probes from repeating the points.
  auto points = low_rank(n, rng, basis);
  auto probes = low_rank(queries, rng, basis);
  // hnswlib works on floats here. Converting beforehand keeps that cost out of its measured times.
  std::vector<std::vector<float>> fpoints, fprobes;
  for (auto& p : points) fpoints.push_back(to_float(p));
  for (auto& p : probes) fprobes.push_back(to_float(p));

  // Exact neighbours (largest inner product of the normalised vectors).
  std::vector<std::vector<std::size_t>> truth(queries);
  for (std::size_t q = 0; q < queries; ++q) {
    std::vector<std::pair<double, std::size_t>> scored(n);
    for (std::size_t i = 0; i < n; ++i) {
      double dot = 0;
      for (int d = 0; d < kDim; ++d) dot += probes[q][d] * points[i][d];
      // The sign is turned so that an ascending sort puts the largest inner product first; equal
      // products are ordered by the lower index.
      scored[i] = {-dot, i};
    }
    std::partial_sort(scored.begin(), scored.begin() + kK, scored.end());
    for (int i = 0; i < kK; ++i) truth[q].push_back(scored[i].second);
  }
  // Counts how many of the found ids are among the exact neighbours, in whatever order they come.
  // The comparison adds 0 or 1 for each id.
  auto recall_of = [&](std::size_t q, const std::vector<std::size_t>& found) {
    int hits = 0;
    for (auto id : found) hits += std::count(truth[q].begin(), truth[q].end(), id) > 0;
    return hits;
  };

  // The two sides take turns, a slice of inserts or queries each, so that
  // both meet the same load on a shared machine.
  run r;
  auto ours = *Hnsw::t::create(kDim, kM, kEfConstruction, kEfSearch);
  ours.reseed_for_tests(seed);
  // One index takes strings as ids and the other takes numbers. The strings are made before the
  // clock starts, and they are plain decimal indexes so that std::stoul can turn the results back
  // below.
  std::vector<std::string> names;
  for (std::size_t i = 0; i < n; ++i) names.push_back(std::to_string(i));
  hnswlib::InnerProductSpace space(kDim);
  hnswlib::HierarchicalNSW<float> theirs(&space, n, kM, kEfConstruction, seed);
  constexpr std::size_t kSlice = 500;
  // The last slice may be short: 1200 points give slices of 500, 500 and 200. Only the insert
  // loops lie between the clock readings.
  for (std::size_t from = 0; from < n; from += kSlice) {
    const std::size_t to = std::min(n, from + kSlice);
    auto start = Steady::now();
    for (std::size_t i = from; i < to; ++i)
      if (!ours.insert(names[i], points[i])) std::abort();
    r.ours.build += seconds_since(start);
    start = Steady::now();
    for (std::size_t i = from; i < to; ++i) theirs.addPoint(fpoints[i].data(), i);
    r.theirs.build += seconds_since(start);
  }
  // hnswlib takes its search width separately from the constructor; without this call it would
  // search with its own default and the two sides would not be comparable.
  theirs.setEf(kEfSearch);

  std::vector<std::vector<Hnsw::neighbor>> our_results(queries);
  std::vector<std::vector<std::size_t>> their_results(queries);
  double our_time = 0, their_time = 0;
  constexpr std::size_t kQuerySlice = 50;
  for (std::size_t from = 0; from < queries; from += kQuerySlice) {
    const std::size_t to = std::min(queries, from + kQuerySlice);
    auto start = Steady::now();
    for (std::size_t q = from; q < to; ++q) our_results[q] = ours.search(probes[q], kK);
    our_time += seconds_since(start);
    start = Steady::now();
    for (std::size_t q = from; q < to; ++q) {
      auto heap = theirs.searchKnn(fprobes[q].data(), kK);
      // The result is a priority queue that can only be read by popping, farthest neighbour first.
      // Emptying it is part of the measured time; the order does not matter for recall.
      while (!heap.empty()) {
        their_results[q].push_back(heap.top().second);
        heap.pop();
      }
    }
    their_time += seconds_since(start);
  }
  r.ours.qps = static_cast<double>(queries) / our_time;
  r.theirs.qps = static_cast<double>(queries) / their_time;
  // Recall is worked out after all timing is done, including the parsing of the string ids. With
  // 1000 queries there are 10000 neighbours to find, so 9700 hits give 0.97.
  int our_hits = 0, their_hits = 0;
  for (std::size_t q = 0; q < queries; ++q) {
    std::vector<std::size_t> found;
    for (auto& nb : our_results[q]) found.push_back(std::stoul(nb.id));
    our_hits += recall_of(q, found);
    their_hits += recall_of(q, their_results[q]);
  }
  r.ours.recall = static_cast<double>(our_hits) / static_cast<double>(queries * kK);
  r.theirs.recall = static_cast<double>(their_hits) / static_cast<double>(queries * kK);
  std::fprintf(stderr,
               "seed %llu: ours build %.2fs recall %.4f qps %.0f | hnswlib build %.2fs recall %.4f qps %.0f\n",
               static_cast<unsigned long long>(seed), r.ours.build, r.ours.recall, r.ours.qps, r.theirs.build,
               r.theirs.recall, r.theirs.qps);
  return r;
}

// Takes a copy because it sorts. Three values give index 1, the middle one; an even count would
// give the upper of the two middle values. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---------------------------------------------------------------------------
// The SQLite store beside direct statements

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "hnsw benchmark: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// SQLite refuses to load extensions until that is switched on for the connection, so the order of
// these calls matters. The caller has to close the handle.
sqlite3* open_direct(const std::string& path, const std::string& vec0) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  check(sqlite3_load_extension(db, vec0.c_str(), nullptr, nullptr), db, "load vec0");
  return db;
}

std::string sqlite_side(const std::string& vec0) {
  constexpr std::size_t kDocs = 20'000, kQueries = 200;
  std::mt19937_64 rng(99);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> basis(kRank, std::vector<double>(kDim));
  for (auto& b : basis)
    for (double& x : b) x = normal(rng);
  auto points = low_rank(kDocs, rng, basis);
  auto probes = low_rank(kQueries, rng, basis);
  // The process id in the name keeps runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vey_bench_hnsw_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const std::string store_path = (dir / "store.db").string(), direct_path = (dir / "direct.db").string();

  auto store = Vector_store::create(store_path, vec0, kDim);
  if (!store) {
    std::fprintf(stderr, "hnsw benchmark: %s\n", error_text(store.error()).c_str());
    std::exit(1);
  }
  std::vector<Vector_store::item> items;
  for (std::size_t i = 0; i < kDocs; ++i) {
    Vector_store::item it;
    it.document.id = fmt::format("d{}", i);
    it.document.content = fmt::format("content {}", i);
    it.vector = points[i];
    items.push_back(std::move(it));
  }
  auto start = Steady::now();
  if (!Vector_store::add(**store, items)) std::abort();
  double store_add = static_cast<double>(kDocs) / seconds_since(start);

  // The same rows through the same statements, prepared once.
  sqlite3* direct = open_direct(direct_path, vec0);
  for (const char* sql : {"CREATE TABLE vs_documents (id TEXT PRIMARY KEY, content TEXT NOT NULL, metadata TEXT)",
                          "CREATE VIRTUAL TABLE vs_items USING vec0(embedding float[128] distance_metric=cosine)"})
    check(sqlite3_exec(direct, sql, nullptr, nullptr, nullptr), direct, sql);
  sqlite3_stmt *doc = nullptr, *vec = nullptr;
  check(sqlite3_prepare_v2(direct, "INSERT INTO vs_documents (id, content, metadata) VALUES (?, ?, '')", -1, &doc,
                           nullptr),
        direct, "prepare");
  check(sqlite3_prepare_v2(direct, "INSERT INTO vs_items (rowid, embedding) VALUES (?, ?)", -1, &vec, nullptr),
        direct, "prepare");
  start = Steady::now();
  // One transaction around all rows; without it every insert would be committed by itself, and the
  // figure would mostly measure commits.
  check(sqlite3_exec(direct, "BEGIN", nullptr, nullptr, nullptr), direct, "begin");
  for (std::size_t i = 0; i < kDocs; ++i) {
    std::string id = fmt::format("d{}", i), content = fmt::format("content {}", i);
    // SQLITE_TRANSIENT makes SQLite copy the text. Bindings survive sqlite3_reset, so they outlast
    // these strings, which end with the loop turn.
    sqlite3_bind_text(doc, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(doc, 2, content.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(doc), direct, "doc insert");
    sqlite3_reset(doc);
    std::vector<float> f = to_float(points[i]);
    // The vector row takes the rowid of the document just inserted, which is how the join in the
    // search below finds its text. It has to be read before the vector insert, which may set a new
    // last rowid.
    sqlite3_bind_int64(vec, 1, sqlite3_last_insert_rowid(direct));
    sqlite3_bind_blob(vec, 2, f.data(), static_cast<int>(f.size() * sizeof(float)), SQLITE_TRANSIENT);
    check(sqlite3_step(vec), direct, "vec insert");
    sqlite3_reset(vec);
  }
  check(sqlite3_exec(direct, "COMMIT", nullptr, nullptr, nullptr), direct, "commit");
  double direct_add = static_cast<double>(kDocs) / seconds_since(start);
  sqlite3_finalize(doc);
  sqlite3_finalize(vec);
  sqlite3_close(direct);

  // Searches: the store, then one prepared statement on the store's own file.
  start = Steady::now();
  std::size_t store_hits = 0;
  for (const auto& q : probes) store_hits += Vector_store::search(**store, q, kK)->size();
  double store_qps = static_cast<double>(kQueries) / seconds_since(start);
  // Opens the store's own file a second time, so both searches run over identical rows. Opening
  // and preparing happen after the store's figure is taken and before the clock restarts.
  sqlite3* same = open_direct(store_path, vec0);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(same,
                           "SELECT d.id, d.content, d.metadata, v.distance FROM vs_items v JOIN vs_documents d "
                           "ON d.rowid = v.rowid WHERE v.embedding MATCH ? AND k = ? ORDER BY v.distance",
                           -1, &select, nullptr),
        same, "prepare");
  start = Steady::now();
  std::size_t direct_hits = 0;
  for (const auto& q : probes) {
    std::vector<float> f = to_float(q);
    sqlite3_bind_blob(select, 1, f.data(), static_cast<int>(f.size() * sizeof(float)), SQLITE_TRANSIENT);
    sqlite3_bind_int(select, 2, kK);
    while (sqlite3_step(select) == SQLITE_ROW) ++direct_hits;
    sqlite3_reset(select);
  }
  double direct_qps = static_cast<double>(kQueries) / seconds_since(start);
  // The statement has to be finalized first, because sqlite3_close fails with one outstanding. The
  // files are removed only after both connections to them are closed.
  sqlite3_finalize(select);
  sqlite3_close(same);
  Vector_store::close(**store);
  std::filesystem::remove_all(dir);
  // With at least kK documents, 200 queries for 10 neighbours should give 2000 hits on each side.
  // A difference is reported but does not stop the run.
  if (store_hits != direct_hits) std::fprintf(stderr, "hnsw benchmark: hits differ (%zu, %zu)\n", store_hits, direct_hits);
  return fmt::format("sqlite store ({} docs) add {:.0f}/s vs direct {:.0f}/s, search {:.1f} q/s vs direct {:.1f} q/s",
                     kDocs, store_add, direct_add, store_qps, direct_qps);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
  std::size_t queries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1'000;
  std::vector<double> ob, orc, oq, tb, trc, tq;
  for (std::uint64_t seed : {1, 2, 3}) {
    auto r = one_seed(seed, n, queries);
    ob.push_back(r.ours.build);
    orc.push_back(r.ours.recall);
    oq.push_back(r.ours.qps);
    tb.push_back(r.theirs.build);
    trc.push_back(r.theirs.recall);
    tq.push_back(r.theirs.qps);
  }
  // Resolved against the current directory, so the program has to be started where node_modules
  // lies.
  std::string vec0 = std::filesystem::absolute("node_modules/sqlite-vec-linux-x64/vec0.so").string();
  std::string sqlite = sqlite_side(vec0);
  // Each median is taken on its own, so the recall and the speed printed for one side may come
  // from different seeds. A ratio above 1 means that ours answers more queries per second.
  std::printf(
      "hnsw: n %zu dim %d M %d efc %d ef %d, medians of 3 seeds: ours build %.2fs recall@10 %.4f qps %.0f; hnswlib "
      "build %.2fs recall@10 %.4f qps %.0f; recall diff %+.4f, qps ratio %.2f; %s\n",
      n, kDim, kM, kEfConstruction, kEfSearch, median(ob), median(orc), median(oq), median(tb), median(trc),
      median(tq), median(orc) - median(trc), median(oq) / median(tq), sqlite.c_str());
  return 0;
}
