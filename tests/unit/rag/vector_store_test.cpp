/*
 * Exercises the vector store over two backends, an SQLite database that loads the extension at
 * kVec0 and an HNSW index. Two plain tests check the text helpers without a store; the others
 * build a store through the fixture, add items, then compare ids in rank order, scores and exact
 * error texts. The backends follow different rules, which the tests pin down: SQLite checks a
 * whole batch before writing and replaces a repeated id, while HNSW keeps the items that fit and
 * refuses a repeated id. Each fixture test works in a fresh directory that is removed afterwards.
 */
#include "rag/vector_store.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "rag/hnsw.hpp"
#include "sqlite/sqlite.hpp"
#include "unit/temp_dir.hpp"

namespace vey {
namespace {

namespace fs = std::filesystem;
using Types::error_category;
using Vector_store::doc;
using Vector_store::item;
using vec = std::vector<double>;

const std::string kVec0 = std::string(VEY_SOURCE_DIR) + "/node_modules/sqlite-vec-linux-x64/vec0.so";

// The requires test is made at compile time for each error alternative, so one without a message
// field yields "?" instead of breaking the build.
std::string message(const error_category& e) {
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (requires { c.message; })
          return c.message;
        else
          return "?";
      },
      e);
}

// Leaving metadata out gives nullopt, which is not the same as passing Json(), a JSON null that
// counts as metadata.
item make_item(std::string id, std::string content, vec v, std::optional<Json> metadata = std::nullopt) {
  return item{doc{std::move(id), std::move(content), std::move(metadata)}, std::move(v)};
}

// Keeps the order of the hits, so comparing the result with a list checks the ranking as well as
// the membership.
std::vector<std::string> ids_of(const std::vector<Vector_store::hit>& hits) {
  std::vector<std::string> ids;
  for (const auto& h : hits) ids.push_back(h.document.id);
  return ids;
}

class Vector_store_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_dir("vey_vs");
    // A fatal failure in SetUp skips the test body, so no path such as dir_ + "/store.db" is ever
    // built from an empty name.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // ASSERT_ macros need a void function, hence EXPECT_ here. The message is streamed only when the
  // check fails, which is also the only time store.error() may be read.
  std::shared_ptr<Vector_store::t> sqlite_store(std::int64_t dimension, const std::string& path = ":memory:") {
    auto store = Vector_store::create(path, kVec0, dimension);
    EXPECT_TRUE(store) << message(store.error());
    return store ? *store : nullptr;
  }
  // Without a persist path there is no file to load, so the index starts empty.
  std::shared_ptr<Vector_store::t> hnsw_store(std::int64_t dimension) {
    auto store = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = std::nullopt, .dimension = dimension});
    EXPECT_TRUE(store);
    return *store;
  }

  std::string dir_;
};

// Whole numbers keep a trailing point, and at most 12 significant digits survive: 123456789012345
// becomes 1.23456789012e+14 and 1/3 becomes twelve threes.
TEST(Vector_store, VectorText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    vec v;
    const char* text;
  } cases[] = {
      {{1.0, 0.5}, "[1., 0.5]"},
      {{-2.0, 0.25, 0.00001}, "[-2., 0.25, 1e-05]"},
      {{0.0, 1e20, 123456789012345.0}, "[0., 1e+20, 1.23456789012e+14]"},
      {{1.0 / 3.0}, "[0.333333333333]"},
      {{inf, -inf, std::nan("")}, "[inf, -inf, nan]"},
      {{}, "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Vector_store::vector_text(c.v), c.text);
}

// Absent metadata and a JSON null stay apart: upper-case NULL does not parse and gives nullopt,
// while lower-case null parses to a present Json().
TEST(Vector_store, JsonStringToDoc) {
  EXPECT_EQ(Vector_store::json_string_to_doc(""), std::nullopt);
  EXPECT_EQ(Vector_store::json_string_to_doc("NULL"), std::nullopt);
  EXPECT_EQ(Vector_store::json_string_to_doc("{not json"), std::nullopt);
  EXPECT_EQ(Vector_store::json_string_to_doc("null"), Json());
  EXPECT_EQ(Vector_store::json_string_to_doc(R"({"a":1})"), *Json::parse(R"({"a":1})"));
}

TEST_F(Vector_store_test, SqliteAddAndSearch) {
  auto store = sqlite_store(2);
  ASSERT_TRUE(Vector_store::add(*store, {}));
  ASSERT_TRUE(Vector_store::add(*store, {make_item("x", "along x", {1, 0}, *Json::parse(R"({"page":1})")),
                                         make_item("y", "along y", {0, 1}),
                                         make_item("xy", "diagonal", {1, 1})}));
  // Cosine distance 0.25 from x.
  auto hits = Vector_store::search(*store, vec{0.75, std::sqrt(1 - 0.75 * 0.75)}, 10);
  ASSERT_TRUE(hits) << message(hits.error());
  // The query is about (0.75, 0.661), so the cosines are 0.998 for xy, 0.75 for x and 0.661 for y.
  // A limit of 10 with three documents returns all three.
  ASSERT_EQ(ids_of(*hits), (std::vector<std::string>{"xy", "x", "y"}));
  // The score is one minus the cosine distance, here 1 - 0.25; the tolerance leaves room for
  // rounding.
  EXPECT_NEAR((*hits)[1].score, 0.75, 1e-6);
  EXPECT_EQ((*hits)[1].document.content, "along x");
  EXPECT_EQ((*hits)[1].document.metadata, *Json::parse(R"({"page":1})"));
  EXPECT_EQ((*hits)[2].document.metadata, std::nullopt);
  EXPECT_EQ(ids_of(*Vector_store::search(*store, vec{0, 1}, 1)), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(*Vector_store::contains(*store, "xy"));
  EXPECT_FALSE(*Vector_store::contains(*store, "z"));
}

TEST_F(Vector_store_test, SqliteDimensionChecksComeFirst) {
  auto store = sqlite_store(3);
  // A wrong dimension is thrown as invalid_argument, not returned as an error, so reaching the
  // line after the call is itself a failure.
  try {
    (void)Vector_store::add(*store, {make_item("first", "a", {1, 2, 3}), make_item("second", "b", {1, 2})});
    ADD_FAILURE() << "a short vector was added";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Vector_store.add: vector dimension mismatch (expected 3, got 2 for doc second)");
  }
  // "first" has the right length and comes before the bad item, so its absence shows that all
  // lengths are checked before the first write.
  EXPECT_FALSE(*Vector_store::contains(*store, "first")) << "nothing is written";
  try {
    (void)Vector_store::search(*store, vec{1, 2, 3, 4}, 1);
    ADD_FAILURE() << "a long query was searched";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Vector_store.search: query dimension mismatch (expected 3, got 4)");
  }
}

// Replacing a document takes its old vector with it: no orphan crowds the k
// nearest.
TEST_F(Vector_store_test, SqliteReplaceRemovesTheOldVector) {
  auto store = sqlite_store(2);
  ASSERT_TRUE(Vector_store::add(*store, {make_item("a", "old", {1, 0}), make_item("b", "other", {1, 0.2})}));
  ASSERT_TRUE(Vector_store::add(*store, {make_item("a", "new", {0, 1})}));
  // With k = 1 a leftover vector (1, 0) of the old "a" would match exactly and take the only
  // place, hiding b, whose cosine is about 0.98.
  auto near_old = Vector_store::search(*store, vec{1, 0}, 1);
  ASSERT_TRUE(near_old);
  EXPECT_EQ(ids_of(*near_old), (std::vector<std::string>{"b"}));
  auto all = Vector_store::search(*store, vec{0, 1}, 10);
  ASSERT_EQ(ids_of(*all), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*all)[0].document.content, "new");
}

TEST_F(Vector_store_test, SqliteSearchStepFailureIsAnError) {
  auto store = sqlite_store(2);
  ASSERT_TRUE(Vector_store::add(*store, {make_item("a", "A", {1, 0})}));
  // Only one document is stored, so 5000 fails for its own size and not for a lack of rows. Both
  // values must come back as an error, not as an empty list.
  for (std::int64_t k : {5000, -1}) {
    auto hits = Vector_store::search(*store, vec{1, 0}, k);
    ASSERT_FALSE(hits) << "k " << k;
    EXPECT_TRUE(message(hits.error()).starts_with("SQLite: search: ")) << message(hits.error());
  }
  EXPECT_EQ(Vector_store::search(*store, vec{1, 0}, 4096)->size(), 1u);
}

TEST_F(Vector_store_test, SqliteMetadataThatIsNotJsonReadsAsNone) {
  // A real file is needed because a ":memory:" database is private to its connection, and the test
  // changes the row through a second one.
  const std::string path = dir_ + "/store.db";
  auto store = sqlite_store(2, path);
  ASSERT_TRUE(Vector_store::add(*store, {make_item("a", "A", {1, 0}, Json("kept"))}));
  {
    auto db = Sqlite::Connection::open(path);
    ASSERT_TRUE(db);
    ASSERT_EQ(db->exec("UPDATE vs_documents SET metadata = '{broken'"), Sqlite::kOk);
  }
  auto hits = Vector_store::search(*store, vec{1, 0}, 1);
  ASSERT_EQ(hits->size(), 1u);
  // Broken metadata costs only the metadata; the document itself is still returned.
  EXPECT_EQ((*hits)[0].document.metadata, std::nullopt);
}

TEST_F(Vector_store_test, SqliteDeleteAndClose) {
  auto store = sqlite_store(2);
  ASSERT_TRUE(Vector_store::add(*store, {make_item("a", "A", {1, 0}), make_item("b", "B", {0, 1})}));
  // An unknown id is ignored here, whereas the HNSW backend reports it as an error.
  ASSERT_TRUE(Vector_store::delete_(*store, {"a", "not stored"}));
  EXPECT_EQ(ids_of(*Vector_store::search(*store, vec{1, 0}, 5)), (std::vector<std::string>{"b"}));
  // The store object outlives close, and later calls on it answer with an error.
  Vector_store::close(*store);
  EXPECT_EQ(message(Vector_store::search(*store, vec{1, 0}, 5).error()), "Vector_store: closed");
  EXPECT_FALSE(Vector_store::add(*store, {make_item("c", "C", {1, 0})}));
}

TEST_F(Vector_store_test, SqliteCreateFailures) {
  auto missing = Vector_store::create(":memory:", dir_ + "/no-such-vec0.so", 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(message(missing.error()).starts_with("SQLite: load_extension failed: ")) << message(missing.error());
  EXPECT_FALSE(Vector_store::create(dir_ + "/no/such/dir/x.db", kVec0, 2));
  auto bad_dimension = Vector_store::create(":memory:", kVec0, 0);
  ASSERT_FALSE(bad_dimension);
  // The prefix shows that a zero dimension is turned down by SQLite and returned, unlike a
  // mismatched vector, which throws.
  EXPECT_TRUE(message(bad_dimension.error()).starts_with("SQLite: ERROR: ")) << message(bad_dimension.error());
  // The file name reaches SQLite as a value, never inside SQL text.
  fs::create_directories(dir_ + "/it's here");
  // The quote in the directory name would end an SQL string literal early if the path were pasted
  // into a statement.
  fs::copy_file(kVec0, dir_ + "/it's here/vec0.so");
  EXPECT_TRUE(Vector_store::create(":memory:", dir_ + "/it's here/vec0.so", 2));
}

TEST_F(Vector_store_test, HnswKeepsContentAndMetadata) {
  auto store = hnsw_store(2);
  // The content of y looks like the stored form's own length prefix. It is 12 characters long, so
  // only the counted length, not a search for ':', can tell where it ends.
  ASSERT_TRUE(Vector_store::add(*store, {make_item("x", "along x", {1, 0}, *Json::parse(R"({"n":[1,2]})")),
                                         make_item("y", "12:odd: text", {0, 1}, Json())}));
  auto hits = Vector_store::search(*store, vec{1, 0}, 5);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].document, (doc{"x", "along x", *Json::parse(R"({"n":[1,2]})")}));
  EXPECT_EQ((*hits)[0].score, 1.0);
  EXPECT_EQ((*hits)[1].document, (doc{"y", "12:odd: text", Json()}));
  EXPECT_EQ((*hits)[1].score, 0.0);
}

TEST_F(Vector_store_test, HnswAddKeepsWhatFits) {
  auto store = hnsw_store(2);
  // The bad item sits in the middle: c, which follows it, is still stored, and the error names the
  // one that did not fit.
  auto added = Vector_store::add(
      *store, {make_item("a", "A", {1, 0}), make_item("bad", "B", {1, 0, 0}), make_item("c", "C", {0, 1})});
  ASSERT_FALSE(added);
  EXPECT_EQ(message(added.error()), "HNSW.insert: dimension mismatch (expected 2, got 3 for id bad)");
  auto again = Vector_store::add(*store, {make_item("a", "A2", {0, 1})});
  EXPECT_EQ(message(again.error()), "HNSW.insert: duplicate id 'a'");
  auto hits = Vector_store::search(*store, vec{1, 0}, 5);
  EXPECT_EQ(ids_of(*hits), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*hits)[0].document.content, "A");
  // Ids are deleted in turn, so a is already gone from searches when zz fails; the error does not
  // undo it.
  EXPECT_EQ(message(Vector_store::delete_(*store, {"a", "zz"}).error()), "HNSW.delete: id 'zz' not found");
  EXPECT_EQ(ids_of(*Vector_store::search(*store, vec{1, 0}, 5)), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(*Vector_store::contains(*store, "a")) << "a deleted id cannot be added again";
}

TEST_F(Vector_store_test, HnswBackendFromFile) {
  const std::string path = dir_ + "/index.hnsw";
  // A missing file is not an error and gives an empty store.
  auto absent = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = path, .dimension = 2});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(Vector_store::search(**absent, vec{1, 0}, 3)->empty());
  EXPECT_FALSE(fs::exists(path)) << "the store never writes its file";

  // An index written with the store's payload form: content length, ':',
  // content, metadata JSON.
  auto index = Hnsw::t::create(2, 4, 20, 20);
  // The 5 counts the letters of hello, so the rest, {"k":1}, is read as metadata.
  ASSERT_TRUE(index->insert("saved", vec{1, 0}, R"(5:hello{"k":1})"));
  ASSERT_TRUE(index->save(path));
  auto loaded = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = path, .dimension = 2});
  ASSERT_TRUE(loaded);
  auto hits = Vector_store::search(**loaded, vec{1, 0}, 3);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].document, (doc{"saved", "hello", *Json::parse(R"({"k":1})")}));

  auto mismatch = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = path, .dimension = 3});
  ASSERT_FALSE(mismatch);
  // std::get throws for another alternative, so this also checks the kind of error: a
  // configuration mismatch is Invalid_input, a damaged file Internal.
  EXPECT_EQ(std::get<error_category::Invalid_input>(mismatch.error()).message,
            "HNSW.load: dimension mismatch (index 2, configured 3)");

  fs::resize_file(path, 20);
  auto truncated = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = path, .dimension = 2});
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(std::get<error_category::Internal>(truncated.error()).message.starts_with("HNSW.load: "));

  auto bad = Vector_store::create_for_backend(Vector_store::Hnsw_backend{.persist_path = std::nullopt, .dimension = 2, .m = 0});
  EXPECT_EQ(message(bad.error()), "HNSW: m must be > 0 (got 0)");
}

TEST_F(Vector_store_test, EmptyListsDoNothing) {
  // Both backends must agree here, including that searching an empty store succeeds with no hits.
  for (auto store : {sqlite_store(2), hnsw_store(2)}) {
    EXPECT_TRUE(Vector_store::add(*store, {}));
    EXPECT_TRUE(Vector_store::delete_(*store, {}));
    EXPECT_TRUE(Vector_store::search(*store, vec{1, 0}, 3)->empty());
  }
}

}  // namespace
}  // namespace vey
