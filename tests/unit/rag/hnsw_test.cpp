/*
 * Exercises an approximate nearest-neighbour index through its public calls, from parameter checks
 * to saved files. Each test builds its own index and the file tests their own directory, so no
 * state passes between them. Small cases compare results with distances worked out by hand, and
 * the recall test compares them with a full scan of seeded random points. Creating, inserting,
 * deleting and loading report failure as a returned error, while a search with a query of the
 * wrong length throws. A deleted node leaves the results and the size, but its id stays taken,
 * also after saving and loading.
 */
#include "rag/hnsw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

namespace vey {
namespace {

using Hnsw::metric;
using Types::error_category;
using vec = std::vector<double>;

// The fixed seed keeps the index's random choices the same from run to run, so a recall figure or
// a failure can be reproduced.
Hnsw::t make(std::int64_t dimension, std::int64_t m = 16, std::int64_t ef_c = 200, std::int64_t ef_s = 50,
             metric mt = metric::Cosine) {
  auto index = Hnsw::t::create(dimension, m, ef_c, ef_s, mt);
  EXPECT_TRUE(index.has_value());
  index->reseed_for_tests(7);
  return std::move(*index);
}

// std::get throws when the error holds another alternative, so a test using this also fails on an
// error of the wrong category, not only on a wrong message.
std::string invalid(const error_category& e) { return std::get<error_category::Invalid_input>(e).message; }
std::string internal(const error_category& e) { return std::get<error_category::Internal>(e).message; }

// Points around a few random centres: the kind of data where an index has to
// work for its recall (uniform points make every neighbour almost equally far).
std::vector<vec> clustered(std::size_t n, std::size_t dim, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<vec> centres(20, vec(dim));
  for (auto& c : centres)
    for (double& x : c) x = normal(rng) * 3.0;
  std::vector<vec> points(n, vec(dim));
  // Points are dealt to the 20 centres in turn: 0, 20 and 40 share a centre, while neighbours in
  // insertion order belong to different ones. Centres spread three times as wide as the noise
  // around them.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t d = 0; d < dim; ++d) points[i][d] = centres[i % centres.size()][d] + normal(rng);
  return points;
}

// The reference the index is measured against, kept apart from its code. For (1,0) and (0,1)
// cosine gives 1 - 0/1 = 1; for (0,0) and (3,4) L2 gives the root of 25, 5. Cosine needs both
// vectors non-zero, or it divides zero by zero.
double exact_distance(metric mt, const vec& a, const vec& b) {
  double dot = 0, na = 0, nb = 0, l2 = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
    l2 += (a[i] - b[i]) * (a[i] - b[i]);
  }
  return mt == metric::L2 ? std::sqrt(l2) : 1.0 - dot / std::sqrt(na * nb);
}

class Temp_dir {
 public:
  Temp_dir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hnsw_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Temp_dir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream closes on return, so the bytes are in the file before a test loads it. Truncating
// matters because the damage tests reuse one path for contents of different lengths.
void write_all(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Cases leave later parameters bad too: with m, ef_construction and ef_search all 0, the message
// must name m. That pins the order of the checks and not just their presence.
TEST(Hnsw, CreateChecksParametersInOrder) {
  struct Case {
    std::int64_t dimension, m, ef_c, ef_s;
    const char* message;
  } cases[] = {
      {0, 16, 200, 50, "HNSW: dimension must be > 0 (got 0)"},
      {4, 0, 0, 0, "HNSW: m must be > 0 (got 0)"},
      {4, 2, -1, 0, "HNSW: ef_construction must be > 0 (got -1)"},
      {4, 2, 1, -5, "HNSW: ef_search must be > 0 (got -5)"},
  };
  for (const auto& c : cases) {
    auto index = Hnsw::t::create(c.dimension, c.m, c.ef_c, c.ef_s);
    ASSERT_FALSE(index);
    EXPECT_EQ(invalid(index.error()), c.message);
  }
}

TEST(Hnsw, Distances) {
  auto cosine = make(2);
  ASSERT_TRUE(cosine.insert("x", vec{1, 0}));
  ASSERT_TRUE(cosine.insert("y", vec{0, 1}));
  EXPECT_EQ(cosine.search(vec{1, 0}, 2), (std::vector<Hnsw::neighbor>{{"x", 0.0}, {"y", 1.0}}));
  // Length does not count for cosine: (-2,0) is at distance 2 from x, which points the opposite
  // way, and 1 from y, so y wins.
  EXPECT_EQ(cosine.search(vec{-2, 0}, 1), (std::vector<Hnsw::neighbor>{{"y", 1.0}}));
  // A zero query has no direction. Every point is then at distance 1, rather than at a NaN that
  // would upset the ordering.
  auto zero = cosine.search(vec{0, 0}, 2);
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0].distance, 1.0);
  EXPECT_EQ(zero[1].distance, 1.0);

  auto l2 = make(2, 16, 200, 50, metric::L2);
  ASSERT_TRUE(l2.insert("origin", vec{0, 0}));
  ASSERT_TRUE(l2.insert("far", vec{3, 4}));
  // Asking for 5 of 2 points returns both, nearest first.
  EXPECT_EQ(l2.search(vec{0, 0}, 5), (std::vector<Hnsw::neighbor>{{"origin", 0.0}, {"far", 5.0}}));
}

TEST(Hnsw, SearchBounds) {
  auto index = make(3, 8, 64, 50);
  EXPECT_TRUE(index.search(vec{1, 2, 3}, 5).empty());  // empty index
  auto points = clustered(1000, 3, 1);
  for (std::size_t i = 0; i < points.size(); ++i) ASSERT_TRUE(index.insert("p" + std::to_string(i), points[i]));
  EXPECT_TRUE(index.search(vec{1, 2, 3}, 0).empty());
  EXPECT_TRUE(index.search(vec{1, 2}, 0).empty());  // k is checked before the length
  // ef_search caps the answer: 100 are asked for and 1000 are stored, but the index was made with
  // 50.
  EXPECT_EQ(index.search(vec{1, 2, 3}, 100).size(), 50u);
  try {
    index.search(vec{1, 2, 3, 4}, 1);
    ADD_FAILURE() << "a query of the wrong length was searched";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "HNSW.search: dimension mismatch (expected 3, got 4)");
  }
}

TEST(Hnsw, InsertAndDeleteErrors) {
  auto index = make(2);
  ASSERT_TRUE(index.insert("a", vec{1, 0}, "payload a"));
  // A refused insert must leave nothing behind: the id stays unknown here, and the duplicate below
  // keeps the first payload and the size.
  auto wrong = index.insert("b", vec{1, 0, 0});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(invalid(wrong.error()), "HNSW.insert: dimension mismatch (expected 2, got 3 for id b)");
  EXPECT_FALSE(index.contains("b"));
  EXPECT_EQ(invalid(index.insert("a", vec{0, 1}).error()), "HNSW.insert: duplicate id 'a'");
  EXPECT_EQ(index.payload("a"), "payload a");
  EXPECT_EQ(index.size(), 1);

  // Deleting only marks the id. Repeating it succeeds and inserting it again is a duplicate,
  // whereas an id never inserted is an error.
  ASSERT_TRUE(index.delete_("a"));
  EXPECT_TRUE(index.delete_("a")) << "a second delete succeeds";
  EXPECT_EQ(invalid(index.insert("a", vec{0, 1}).error()), "HNSW.insert: duplicate id 'a'");
  EXPECT_EQ(invalid(index.delete_("zz").error()), "HNSW.delete: id 'zz' not found");
  EXPECT_EQ(index.size(), 0);
  EXPECT_TRUE(index.search(vec{1, 0}, 3).empty());
}

TEST(Hnsw, DeletingTheEntryPointKeepsTheRestReachable) {
  auto index = make(4, 4, 32, 32);
  auto points = clustered(300, 4, 2);
  for (std::size_t i = 0; i < points.size(); ++i) ASSERT_TRUE(index.insert(std::to_string(i), points[i]));
  // Delete whatever the nearest node of each query is, many times over: the
  // entry point is among them sooner or later, and searches go on finding
  // live nodes only.
  std::set<std::string> deleted;
  // Each round removes the current best hit, so the deleted nodes pile up around the queries and
  // the search has to pass through them to a live one.
  for (std::size_t i = 0; i < 250; ++i) {
    auto hits = index.search(points[i], 1);
    ASSERT_EQ(hits.size(), 1u);
    ASSERT_FALSE(deleted.contains(hits[0].id));
    ASSERT_TRUE(index.delete_(hits[0].id));
    deleted.insert(hits[0].id);
  }
  EXPECT_EQ(index.size(), 50);
  for (const auto& hit : index.search(points[0], 50)) EXPECT_FALSE(deleted.contains(hit.id));
  // Runs over all 300 ids, 250 of them already deleted, to take out the last 50.
  for (std::size_t i = 0; i < points.size(); ++i) (void)index.delete_(std::to_string(i));
  EXPECT_EQ(index.size(), 0);
  EXPECT_TRUE(index.search(points[0], 5).empty());
  // The ids stay known; new ids start a new graph.
  EXPECT_FALSE(index.insert("0", points[0]));
  ASSERT_TRUE(index.insert("new", points[0]));
  // The expected distance is read from a search of its own, because the cosine distance of a
  // vector to itself may round to slightly off zero.
  EXPECT_EQ(index.search(points[0], 5), (std::vector<Hnsw::neighbor>{{"new", index.search(points[0], 1)[0].distance}}));
}

// HNSW commonly draws a node's layer with a scale of 1/ln(m), which is not finite at m = 1, so
// this smallest m needs its own test. With so few links the search may miss nodes, hence a range
// of hits and no exact count.
TEST(Hnsw, OneLinkPerNodeKeepsEveryNodeOnLayerZero) {
  auto index = make(2, 1, 4, 4);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(index.insert(std::to_string(i), vec{std::cos(i), std::sin(i)}));
  auto hits = index.search(vec{1, 0}, 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_LE(hits.size(), 3u);
}

TEST(Hnsw, SizeAndClose) {
  auto index = make(2);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(index.insert(id, vec{1, 1}));
  ASSERT_TRUE(index.delete_("b"));
  EXPECT_EQ(index.size(), 2);
  // Unlike deletion, close also forgets the ids, so "a" can be inserted again into the same
  // object.
  index.close();
  EXPECT_EQ(index.size(), 0);
  EXPECT_FALSE(index.contains("a"));
  ASSERT_TRUE(index.insert("a", vec{1, 0}));
  EXPECT_EQ(index.search(vec{1, 0}, 3).size(), 1u);
}

// Recall@10 against exact search on clustered points, for both metrics.
TEST(Hnsw, RecallAgainstBruteForce) {
  struct Case {
    metric mt;
    std::int64_t m;
    double min_recall;
  } cases[] = {{metric::Cosine, 16, 0.95}, {metric::L2, 16, 0.95}, {metric::Cosine, 4, 0.8},
               // Lists too long for the flat layout.
               {metric::L2, 130, 0.95}};
  const std::size_t n = 3000, dim = 24, queries = 100, k = 10;
  // Queries are made together with the stored points, so they fall in the same clusters; the last
  // 100 are never inserted.
  auto points = clustered(n + queries, dim, 42);
  for (const auto& c : cases) {
    auto index = make(static_cast<std::int64_t>(dim), c.m, 100, 64, c.mt);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(index.insert(std::to_string(i), points[i]));
    std::size_t found = 0;
    for (std::size_t q = n; q < n + queries; ++q) {
      std::vector<std::pair<double, std::size_t>> exact;
      for (std::size_t i = 0; i < n; ++i) exact.emplace_back(exact_distance(c.mt, points[q], points[i]), i);
      // Only the k smallest need sorting. Equal distances fall back to the lower index through the
      // pair's ordering.
      std::partial_sort(exact.begin(), exact.begin() + k, exact.end());
      std::set<std::string> truth;
      for (std::size_t i = 0; i < k; ++i) truth.insert(std::to_string(exact[i].second));
      auto hits = index.search(points[q], static_cast<std::int64_t>(k));
      ASSERT_EQ(hits.size(), k);
      for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i > 0) {
          EXPECT_LE(hits[i - 1].distance, hits[i].distance);
        }
        // Ids are the decimal index of the point, so they lead back to its vector and the reported
        // distance can be recomputed.
        EXPECT_NEAR(hits[i].distance, exact_distance(c.mt, points[q], points[std::stoul(hits[i].id)]), 1e-9);
        found += truth.contains(hits[i].id);
      }
    }
    // 100 queries with 10 true neighbours each make 1000, so a bound of 0.95 allows at most 50
    // misses. The bound is lower for m = 4, where nodes have fewer links to follow.
    double recall = static_cast<double>(found) / (queries * k);
    EXPECT_GE(recall, c.min_recall) << "m " << c.m << " metric " << static_cast<int>(c.mt);
  }
}

TEST(Hnsw, SaveAndLoadRoundTrip) {
  Temp_dir dir;
  auto index = make(8, 6, 40, 20, metric::L2);
  auto points = clustered(500, 8, 3);
  for (std::size_t i = 0; i < points.size(); ++i)
    ASSERT_TRUE(index.insert("id" + std::to_string(i), points[i], "content of " + std::to_string(i)));
  // Deletes id0, id7 and so on to id497, 72 in all, so the file carries deleted nodes as well as
  // 428 live ones.
  for (std::size_t i = 0; i < points.size(); i += 7) ASSERT_TRUE(index.delete_("id" + std::to_string(i)));
  const std::string path = dir.file("index.hnsw");
  ASSERT_TRUE(index.save(path));
  // The explicit length 8 is needed because the literal holds zero bytes, at which a plain C
  // string would end.
  EXPECT_EQ(read_all(path).substr(0, 8), std::string("HNSW\0\0\0\1", 8));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto loaded = Hnsw::t::load(path);
  ASSERT_TRUE(loaded) << internal(loaded.error());
  EXPECT_EQ(loaded->dimension(), 8);
  EXPECT_EQ(loaded->m(), 6);
  EXPECT_EQ(loaded->ef_construction(), 40);
  EXPECT_EQ(loaded->ef_search(), 20);
  EXPECT_EQ(loaded->distance_metric(), metric::L2);
  EXPECT_EQ(loaded->size(), index.size());
  EXPECT_TRUE(loaded->contains("id0")) << "deleted ids stay known";
  EXPECT_EQ(loaded->payload("id5"), "content of 5");
  // Results must be equal, not just similar, which holds only if the links between nodes survive
  // along with the vectors.
  for (std::size_t q = 0; q < points.size(); q += 25) EXPECT_EQ(loaded->search(points[q], 10), index.search(points[q], 10));
  // Saving the loaded index gives the same bytes.
  ASSERT_TRUE(loaded->save(dir.file("again.hnsw")));
  EXPECT_EQ(read_all(dir.file("again.hnsw")), read_all(path));
  // It goes on growing.
  ASSERT_TRUE(loaded->insert("new", points[1]));
  // The point is now stored twice, as id1 and as "new". Either may come first, so only the
  // distance is checked.
  EXPECT_EQ(loaded->search(points[1], 1)[0].distance, 0.0);
}

TEST(Hnsw, LoadRefusesDamagedFiles) {
  Temp_dir dir;
  // Few points and links keep the file short, since the loops below load it again for every length
  // and for every byte after the version.
  auto index = make(3, 2, 8, 8);
  auto points = clustered(8, 3, 4);
  for (std::size_t i = 0; i < points.size(); ++i) ASSERT_TRUE(index.insert("n" + std::to_string(i), points[i], "p"));
  ASSERT_TRUE(index.delete_("n3"));
  const std::string path = dir.file("good.hnsw");
  ASSERT_TRUE(index.save(path));
  const std::string good = read_all(path);
  const std::string bad = dir.file("bad.hnsw");

  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"HNSX" + good.substr(4), "HNSW.load: bad magic"},
      {"HNSW" + std::string("\0\0\0\2", 4) + good.substr(8), "HNSW.load: unsupported version 2"},
      {"HNS", "HNSW.load: unexpected end of file"},
      {good + "x", "HNSW.load: 1 bytes after the index"},
  };
  for (const auto& c : cases) {
    write_all(bad, c.bytes);
    auto loaded = Hnsw::t::load(bad);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(internal(loaded.error()), c.message);
  }
  EXPECT_TRUE(internal(Hnsw::t::load(dir.file("missing")).error()).starts_with("HNSW.load: "));

  // An id counter at its limit loads; the index answers searches and refuses
  // inserts instead of counting past it.
  {
    std::string full = good;
    const std::int64_t last = std::numeric_limits<std::int64_t>::max();
    // Byte 49 follows the 8 bytes of magic and version, five 8-byte values and a single byte. The
    // replacement is as long as what it covers, so nothing after it moves. A change to the header
    // layout must change this offset too.
    full.replace(8 + 5 * 8 + 1, sizeof last, reinterpret_cast<const char*>(&last), sizeof last);
    write_all(bad, full);
    auto loaded = Hnsw::t::load(bad);
    ASSERT_TRUE(loaded) << internal(loaded.error());
    EXPECT_EQ(loaded->search(points[0], 1).size(), 1u);
    EXPECT_EQ(invalid(loaded->insert("fresh", points[0]).error()), "HNSW.insert: the index is full");
    EXPECT_FALSE(loaded->contains("fresh"));
  }

  // Every truncation is refused.
  for (std::size_t n = 0; n < good.size(); ++n) {
    write_all(bad, good.substr(0, n));
    EXPECT_FALSE(Hnsw::t::load(bad)) << "length " << n;
  }
  // Any single damaged byte is refused or gives an index that still answers
  // searches over its own nodes.
  const unsigned char flips[] = {0x01, 0x80, 0xff};
  // Starts after the magic and version, which have their own cases above. The offset picks the
  // mask: byte 8 has all bits flipped (8 % 3 = 2), byte 9 the lowest, byte 10 the highest.
  for (std::size_t i = 8; i < good.size(); ++i) {
    std::string damaged = good;
    damaged[i] = static_cast<char>(damaged[i] ^ flips[i % 3]);
    write_all(bad, damaged);
    auto loaded = Hnsw::t::load(bad);
    // Both outcomes pass, as a changed vector or payload byte can still form a valid file. Results
    // of the calls below are ignored for the same reason; a crash, a hang or an exception is what
    // fails here.
    if (!loaded) continue;
    for (const auto& p : points) (void)loaded->search(p, 5);
    (void)loaded->insert("fresh", points[0]);
    (void)loaded->delete_("n1");
  }
}

}  // namespace
}  // namespace vey
