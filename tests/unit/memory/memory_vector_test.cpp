#include <fstream>
#include <mutex>

#include "memory/sqlite_memory.hpp"
#include "memory_fixture.hpp"
#include "platform/log.hpp"

namespace vey::Vey_memory::test {
namespace {

// Collects the warnings logged while it lives.
class Warnings {
 public:
  Warnings() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      std::lock_guard l(m_);
      if (level == Log::Level::Warning) lines_.emplace_back(text);
    });
  }
  ~Warnings() { Log::set_sink_for_tests({}); }
  std::vector<std::string> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;  // guarded by m_
};

class Memory_vector_test : public Memory_test {
 protected:
  void SetUp() override {
    Memory_test::SetUp();
    use_vec_extension();
  }
};

TEST_F(Memory_vector_test, VectorSearchOrdersByDistanceAndScopesBeforeTakingK) {
  auto store = open(4, vocabulary_embedding());
  ASSERT_TRUE(store && store->has_vector_table());
  // Added farthest first, so that insertion order is not distance order.
  for (const char* text : {"dog", "cat dog dog", "cat dog", "cat"}) ASSERT_TRUE(store->add(text, std::nullopt, "a"));
  ASSERT_TRUE(store->add("dog car", std::nullopt, "b"));
  // (vec0 keeps its rows in a shadow table a plain connection can read)
  EXPECT_EQ(rows("SELECT count(*) FROM memory_entries_vec_rowids"), std::vector<std::string>{"5"});

  auto nearest = store->search(search_mode::Vector, std::nullopt, 3, "kitten");
  ASSERT_TRUE(nearest) << text_of(nearest.error());
  EXPECT_EQ(contents(*nearest), (std::vector<std::string>{"cat", "cat dog", "cat dog dog"}));

  // Every entry of scope a is nearer than b's one; a scoped search still
  // finds it.
  auto scoped = store->search(search_mode::Vector, "b", 1, "cat");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(contents(*scoped), std::vector<std::string>{"dog car"});
  auto scoped_a = store->search(search_mode::Vector, "a", 2, "dog");
  ASSERT_TRUE(scoped_a);
  EXPECT_EQ(contents(*scoped_a), (std::vector<std::string>{"dog", "cat dog dog"}));
  EXPECT_EQ(rows("SELECT usage_count FROM memory_entries WHERE content = 'cat'"), std::vector<std::string>{"1"});
}

TEST_F(Memory_vector_test, HybridFusesBothRankings) {
  auto store = open(4, vocabulary_embedding());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->add("cat", std::nullopt, "a"));
  ASSERT_TRUE(store->add("kitten photos", std::nullopt, "a"));
  ASSERT_TRUE(store->add("car", std::nullopt, "a"));
  ASSERT_TRUE(store->add("kitten in b", std::nullopt, "b"));

  // "kitten photos" is found by both rankings, "cat" by the vector alone.
  auto found = store->search(std::nullopt, "a", 2, "kitten");
  ASSERT_TRUE(found) << text_of(found.error());
  EXPECT_EQ(contents(*found), (std::vector<std::string>{"kitten photos", "cat"}));
  auto everywhere = store->search(search_mode::Hybrid, std::nullopt, 5, "kitten");
  ASSERT_TRUE(everywhere);
  // Every vector is among the nearest of so few: the car comes, last.
  ASSERT_EQ(everywhere->size(), 4u);
  EXPECT_EQ(everywhere->back().content, "car");
  auto direct = store->hybrid_search("b", 5, "kitten", embed_text("kitten"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(contents(*direct), std::vector<std::string>{"kitten in b"});
}

TEST_F(Memory_vector_test, EmbeddingProblemsFallBackOrAreReported) {
  std::string failure;  // non-empty: the embedding function fails with it
  bool empty = false;
  auto store = open(4, [&](const std::vector<std::string>& texts)
                           -> std::expected<std::vector<std::vector<double>>, std::string> {
    if (!failure.empty()) return std::unexpected(failure);
    if (empty) return std::vector<std::vector<double>>{};
    if (texts.front() == "wrong size") return std::vector<std::vector<double>>{{1.0, 2.0}};
    return std::vector<std::vector<double>>{embed_text(texts.front())};
  });
  ASSERT_TRUE(store);
  {
    Warnings warnings;
    ASSERT_TRUE(store->add("wrong size"));
    failure = "no service";
    ASSERT_TRUE(store->add("cat without vector"));
    EXPECT_EQ(warnings.lines(),
              (std::vector<std::string>{"Sqlite_memory: embedding dimension mismatch (expected 4, got 2), skipping",
                                        "Sqlite_memory: embedding generation failed: no service"}));
  }
  EXPECT_EQ(rows("SELECT count(*) FROM memory_entries_vec_rowids"), std::vector<std::string>{"0"});

  auto vector = store->search(search_mode::Vector, std::nullopt, 5, "cat");
  ASSERT_FALSE(vector);
  EXPECT_EQ(text_of(vector.error()), "database error: embedding failed: no service");
  auto hybrid = store->search(search_mode::Hybrid, std::nullopt, 5, "cat");
  ASSERT_TRUE(hybrid);
  EXPECT_EQ(contents(*hybrid), std::vector<std::string>{"cat without vector"});
  failure.clear();
  empty = true;
  auto fallback = store->search(search_mode::Vector, std::nullopt, 5, "cat");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(contents(*fallback), std::vector<std::string>{"cat without vector"});
}

TEST_F(Memory_vector_test, FileWithVectorsOpensWithoutTheExtension) {
  std::string kept_id;
  {
    auto store = open(4, vocabulary_embedding());
    ASSERT_TRUE(store && store->has_vector_table());
    auto m = store->add("cat food");
    ASSERT_TRUE(m);
    kept_id = m->id;
    store->close();
  }
  // The dimension is fixed by the first open that had the extension.
  {
    auto store = open(8, vocabulary_embedding());
    ASSERT_TRUE(store);
    store->close();
    EXPECT_EQ(rows("SELECT sql LIKE '%float[4]%' FROM sqlite_master WHERE name = 'memory_entries_vec'"),
              std::vector<std::string>{"1"});
  }

  ::setenv("VEY_VEC_EXTENSION_PATH", (dir_ + "/absent.so").c_str(), 1);
  Warnings warnings;
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->has_vector_table());
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_TRUE(warnings.lines()[0].find("vector extension is unavailable") != std::string::npos) << warnings.lines()[0];

  ASSERT_TRUE(store->add("cat toys"));
  auto found = store->search(std::nullopt, std::nullopt, 5, "cat");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 2u);

  // Removing a row needs the extension (its trigger clears the vector): the
  // update fails whole instead of leaving a second copy.
  auto old = store->get(kept_id);
  ASSERT_TRUE(old && *old);
  Memory_object changed = **old;
  changed.content = "cat food, changed";
  auto updated = store->update(changed);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(text_of(updated.error()).starts_with("database error: ")) << text_of(updated.error());
  EXPECT_EQ(rows("SELECT content FROM memory_entries ORDER BY id"),
            (std::vector<std::string>{"cat food", "cat toys"}));
  auto upserted = store->upsert(changed);
  ASSERT_FALSE(upserted);
  EXPECT_EQ(rows("SELECT count(*) FROM memory_entries"), std::vector<std::string>{"2"});
  // Failed results leave the store usable.
  EXPECT_TRUE(store->add("still works"));
}

}  // namespace
}  // namespace vey::Vey_memory::test

namespace vey::Vey_memory::test {
namespace {

// Loading goes through the C interface for that one call: SQL text can never
// load a library, before or after.
TEST_F(Memory_test, ExtensionLoadingIsEnabledForTheCallOnly) {
  auto db = Sqlite::Connection::open(":memory:");
  ASSERT_TRUE(db);
  auto sql_load = [&] {
    return db->exec(("SELECT load_extension('" + vec_extension() + "')").c_str());
  };
  EXPECT_NE(sql_load(), Sqlite::kOk);

  std::string bogus = dir_ + "/bogus.so";
  std::ofstream(bogus) << "no library";
  auto failed = db->load_extension(bogus);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Sqlite::Connection::Extension_error::Kind::Load_failed);
  EXPECT_FALSE(failed.error().message.empty());
  EXPECT_NE(sql_load(), Sqlite::kOk);

  ASSERT_TRUE(std::filesystem::exists(vec_extension()));
  ASSERT_TRUE(db->load_extension(vec_extension()));
  EXPECT_EQ(db->exec("CREATE VIRTUAL TABLE v USING vec0(e float[2])"), Sqlite::kOk);
  EXPECT_NE(sql_load(), Sqlite::kOk);

  // A store pointed at a file that does not load opens by full text alone.
  ::setenv("VEY_VEC_EXTENSION_PATH", bogus.c_str(), 1);
  auto store = Sqlite_memory::create(dir_ + "/store.db", 4, vocabulary_embedding());
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->has_vector_table());
  ASSERT_TRUE((*store)->add("cat"));
  auto found = (*store)->search(std::nullopt, std::nullopt, 5, "cat");
  ASSERT_TRUE(found);
  EXPECT_EQ(contents(*found), std::vector<std::string>{"cat"});
}

}  // namespace
}  // namespace vey::Vey_memory::test
