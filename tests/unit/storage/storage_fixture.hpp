// A temporary directory with a state database in it, and a raw SQLite
// connection for looking at the file without the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/sqlite_persistence.hpp"
#include "unit/temp_dir.hpp"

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

// Another connection on the file holding `lock` ("BEGIN IMMEDIATE", ...)
// until a thread of its own rolls it back after `ms` milliseconds; joined on
// destruction.
class Lock_released_later {
 public:
  Lock_released_later(const std::string& path, const char* lock, int ms) : other_(path) {
    other_.exec(lock);
    release_ = std::thread([this, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      other_.exec("ROLLBACK");
    });
  }
  ~Lock_released_later() { release_.join(); }
  Lock_released_later(const Lock_released_later&) = delete;
  Lock_released_later& operator=(const Lock_released_later&) = delete;

 private:
  Raw_db other_;
  std::thread release_;
};

class Storage_dir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_dir("vey_storage");
    ASSERT_FALSE(dir_.empty());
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
