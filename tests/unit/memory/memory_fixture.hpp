// A memory store in a temporary directory, a raw SQLite connection for
// looking at its file, the vector extension of the source tree, and a small
// embedding function with a fixed vocabulary.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "memory/sqlite_memory.hpp"
#include "unit/temp_dir.hpp"

namespace vey::Vey_memory::test {

// Every row of a query, columns as text ("NULL" for NULL) joined by "|".
inline std::vector<std::string> raw_rows(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += "|";
      auto text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

inline void raw_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close_v2(db);
}

inline std::string vec_extension() {
  const char* source = std::getenv("VEY_SOURCE_DIR");
  return std::string(source ? source : VEY_SOURCE_DIR) + "/node_modules/sqlite-vec-linux-x64/vec0.so";
}

// Four axes: cat (and kitten), dog, car, anything else; a text's vector is
// the sum of its words'.
inline std::vector<double> embed_text(const std::string& text) {
  static const std::map<std::string, int> axes = {{"cat", 0}, {"kitten", 0}, {"dog", 1}, {"car", 2}};
  std::vector<double> v(4, 0.0);
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    auto it = axes.find(w);
    v[static_cast<std::size_t>(it == axes.end() ? 3 : it->second)] += 1.0;
  }
  return v;
}

inline embedding_function vocabulary_embedding() {
  return [](const std::vector<std::string>& texts) -> std::expected<std::vector<std::vector<double>>, std::string> {
    std::vector<std::vector<double>> out;
    for (const auto& t : texts) out.push_back(embed_text(t));
    return out;
  };
}

inline std::vector<std::string> contents(const std::vector<Memory_object>& found) {
  std::vector<std::string> out;
  for (const auto& m : found) out.push_back(m.content);
  return out;
}

inline std::string text_of(const Memory_error::t& e) { return Memory_error::to_string(e); }

class Memory_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vey::test::fresh_dir("vey_memory");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/memory.db";
    ::unsetenv("VEY_VEC_EXTENSION_PATH");
  }
  void TearDown() override {
    ::unsetenv("VEY_VEC_EXTENSION_PATH");
    std::filesystem::remove_all(dir_);
  }

  // The extension is found through the environment for the stores opened
  // afterwards.
  void use_vec_extension() {
    ASSERT_TRUE(std::filesystem::exists(vec_extension())) << vec_extension() << " is missing: run scripts/setup";
    ::setenv("VEY_VEC_EXTENSION_PATH", vec_extension().c_str(), 1);
  }

  std::shared_ptr<Sqlite_memory> open(std::int64_t dimension = 4, embedding_function embed = {}) {
    auto store = Sqlite_memory::create(path_, dimension, std::move(embed));
    EXPECT_TRUE(store.has_value()) << (store ? "" : text_of(store.error()));
    return store ? *store : nullptr;
  }

  std::vector<std::string> rows(const std::string& sql) { return raw_rows(path_, sql); }

  std::string dir_, path_;
};

}  // namespace vey::Vey_memory::test
