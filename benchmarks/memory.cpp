// Full-text search latency of the memory store over 100,000 memories, beside
// the same FTS5 query and the same usage updates (one transaction per search,
// as the store does) issued directly through SQLite on the same file in the
// same run; and the cost of `add` per memory beside a plain INSERT into the
// same tables (their triggers index it the same way).
//
// Queries alternate between the two sides so that both see the same cache;
// each query is two words of moderate frequency, so that most find rows.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "memory/sqlite_memory.hpp"
#include "platform/clock.hpp"
#include "platform/uuid.hpp"

namespace {

using namespace vey;
using namespace vey::Vey_memory;
using Steady = std::chrono::steady_clock;

constexpr int kMemories = 100'000;
constexpr int kVocabulary = 5'000;
constexpr int kWordsPerMemory = 12;
constexpr int kQueries = 1'000;
constexpr int kLimit = 5;
constexpr int kAdds = 2'000;

const char* kColumns =
    "me.ext_id, me.content, me.summary, me.scope, me.metadata, me.categories, me.created_at, me.updated_at, "
    "me.last_used_at, me.usage_count, me.source";

std::string word(int i) { return fmt::format("w{}x{}", i, (i * 7919) % 1000); }

// Zipf-like word choice: low numbers are common.
int pick(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  return static_cast<int>(std::pow(u(rng), 2.5) * kVocabulary);
}

std::string sentence(std::mt19937& rng) {
  std::string s;
  for (int i = 0; i < kWordsPerMemory; ++i) {
    if (i) s += ' ';
    s += word(pick(rng));
  }
  return s;
}

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "memory benchmark: %s: %s\n", sql, err ? err : "");
    std::exit(1);
  }
}

// The direct equivalent of one search: the same statement, every column
// read, then the usage bump of every row found.
struct Direct {
  sqlite3* db = nullptr;
  sqlite3_stmt* search = nullptr;
  sqlite3_stmt* bump = nullptr;
  sqlite3_stmt* add = nullptr;

  explicit Direct(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    auto sql = fmt::format(
        "SELECT {} FROM memory_entries_fts JOIN memory_entries me ON me.id = memory_entries_fts.rowid WHERE "
        "memory_entries_fts MATCH ? ORDER BY rank LIMIT ?",
        kColumns);
    sqlite3_prepare_v2(db, sql.c_str(), -1, &search, nullptr);
    sqlite3_prepare_v2(db, "UPDATE memory_entries SET usage_count = usage_count + 1, last_used_at = ? WHERE ext_id = ?",
                       -1, &bump, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO memory_entries (ext_id, content, summary, scope, metadata, categories, created_at, "
                       "updated_at, source) VALUES (?, ?, NULL, NULL, '{}', '[]', ?, ?, '')",
                       -1, &add, nullptr);
  }
  ~Direct() {
    sqlite3_finalize(search);
    sqlite3_finalize(bump);
    sqlite3_finalize(add);
    sqlite3_close(db);
  }

  std::size_t run(const std::string& fts_query) {
    std::vector<std::string> ids;
    sqlite3_bind_text(search, 1, fts_query.data(), static_cast<int>(fts_query.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(search, 2, kLimit);
    while (sqlite3_step(search) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(search, 0)));
      for (int c = 1; c < 11; ++c) (void)sqlite3_column_text(search, c);
    }
    sqlite3_reset(search);
    if (ids.empty()) return 0;
    exec(db, "BEGIN");
    for (const auto& id : ids) {
      sqlite3_bind_double(bump, 1, Clock::now());
      sqlite3_bind_text(bump, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      sqlite3_step(bump);
      sqlite3_reset(bump);
    }
    exec(db, "COMMIT");
    return ids.size();
  }

  // The rows the store inserts, written in one transaction through the
  // tables' own triggers (so the full-text index is built as the store
  // builds it).
  void populate(std::mt19937& rng) {
    exec(db, "BEGIN");
    for (int i = 0; i < kMemories; ++i) insert(sentence(rng));
    exec(db, "COMMIT");
  }

  // A plain INSERT of one memory.
  void insert(const std::string& text) {
    sqlite3_stmt* stmt = add;
    auto id = Uuid::v4();
    double now = Clock::now();
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 3, now);
    sqlite3_bind_double(stmt, 4, now);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
};

}  // namespace

int main() {
  ::unsetenv("VEY_VEC_EXTENSION_PATH");
  char tmpl[] = "/tmp/vey_bench_memory_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string path = dir + "/memory.db";
  std::mt19937 rng(17);

  auto store = Sqlite_memory::create(path, 4).value();
  Direct direct(path);
  direct.populate(rng);

  std::vector<std::string> queries;
  std::uniform_int_distribution<int> mid(50, 400);
  for (int i = 0; i < kQueries; ++i) queries.push_back(word(mid(rng)) + " " + word(mid(rng)));

  std::vector<double> vey_us, direct_us;
  std::size_t vey_hits = 0, direct_hits = 0;
  for (int i = 0; i < kQueries; ++i) {
    const auto& q = queries[static_cast<std::size_t>(i)];
    auto one_vey = [&] {
      auto start = Steady::now();
      auto found = store->search(search_mode::Fts, std::nullopt, kLimit, q);
      vey_us.push_back(seconds_since(start) * 1e6);
      if (!found) {
        std::fprintf(stderr, "memory benchmark: %s\n", Memory_error::to_string(found.error()).c_str());
        std::exit(1);
      }
      vey_hits += found->size();
    };
    auto one_direct = [&] {
      // Each query word is one token to the full-text tokenizer: the store
      // sends the same query.
      auto fts = Sqlite_memory::sanitize_fts_query(q, [](std::string_view) { return std::size_t{1}; }).value();
      auto start = Steady::now();
      direct_hits += direct.run(fts);
      direct_us.push_back(seconds_since(start) * 1e6);
    };
    if (i % 2) {
      one_vey();
      one_direct();
    } else {
      one_direct();
      one_vey();
    }
  }
  if (vey_hits != direct_hits) {
    std::fprintf(stderr, "memory benchmark: the two sides found %zu and %zu rows\n", vey_hits, direct_hits);
    return 1;
  }

  std::vector<std::string> texts;
  for (int i = 0; i < kAdds; ++i) texts.push_back(sentence(rng));
  auto start = Steady::now();
  for (int i = 0; i < kAdds; i += 2) (void)store->add(texts[static_cast<std::size_t>(i)]).value();
  double add_vey = seconds_since(start) * 1e6 / (kAdds / 2);
  start = Steady::now();
  for (int i = 1; i < kAdds; i += 2) direct.insert(texts[static_cast<std::size_t>(i)]);
  double add_direct = seconds_since(start) * 1e6 / (kAdds / 2);
  store->close();
  std::filesystem::remove_all(dir);

  double v50 = percentile(vey_us, 0.5), d50 = percentile(direct_us, 0.5);
  fmt::print("({} memories, {} two-word queries, limit {}, {} rows found by each side)\n", kMemories, kQueries,
             kLimit, vey_hits);
  fmt::print("search p99: vey {:.0f} us | sqlite-direct {:.0f} us\n", percentile(vey_us, 0.99),
             percentile(direct_us, 0.99));
  fmt::print("add per memory: vey {:.0f} us | sqlite-insert {:.0f} us | ratio {:.2f}\n", add_vey, add_direct,
             add_direct / add_vey);
  fmt::print("memory: vey {:.0f} us | sqlite-direct {:.0f} us | ratio {:.2f}\n", v50, d50, d50 / v50);
  return 0;
}
