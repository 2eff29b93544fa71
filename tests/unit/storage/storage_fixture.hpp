// A temporary directory with a state database in it, and a raw SQLite
// connection for looking at the file without the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/sqlite_persistence.hpp"

namespace vey::testing {

class Raw_db {
 public:
  explicit Raw_db(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr); }
  ~Raw_db() { sqlite3_close_v2(db_); }
  Raw_db(const Raw_db&) = delete;
  Raw_db& operator=(const Raw_db&) = delete;

  // Runs statements whole; fails the test on an error.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
  }
  // Every row of a query, each column as text ("NULL" for NULL), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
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
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "(none)" : r.front();
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class Storage_dir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vey_storage_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/state.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<Sqlite_persistence> open(double max_age = 0.0) {
    auto db = Sqlite_persistence::create(path_, max_age);
    EXPECT_TRUE(db.has_value()) << (db ? "" : error_text(db.error().error));
    return db ? *db : nullptr;
  }

  std::string dir_, path_;
};

}  // namespace vey::testing
