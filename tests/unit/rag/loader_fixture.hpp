// A temporary workspace for loader tests, with the log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/workspace/workspace.hpp"
#include "platform/checked_open.hpp"
#include "platform/log.hpp"
#include "rag/document.hpp"
#include "unit/temp_dir.hpp"

namespace vey::testing_rag {

namespace fs = std::filesystem;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = test::fresh_dir("vey_rag");
    ASSERT_FALSE(made.empty());
    base_ = fs::canonical(made).string();
    root_ = base_ + "/w";
    fs::create_directories(root_);
    auto ws = Workspace::of_dir(Workspace::make_policy({root_ + "/secret"}), root_);
    ASSERT_TRUE(ws.has_value());
    ws_ = *ws;
    Log::set_sink_for_tests([this](Log::Level level, std::string_view message) {
      std::lock_guard lock(log_mutex_);
      log_.push_back({level, std::string(message)});
    });
  }
  void TearDown() override {
    Log::set_sink_for_tests({});
    fs::remove_all(base_);
  }

  // Writes `bytes` at root/name (directories made), answers the path.
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = root_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // True when a line at `level` equals `message`.
  bool logged(Log::Level level, const std::string& message) {
    std::lock_guard lock(log_mutex_);
    for (const auto& [l, m] : log_)
      if (l == level && m == message) return true;
    return false;
  }
  // The lines at `level`.
  std::vector<std::string> lines(Log::Level level) {
    std::lock_guard lock(log_mutex_);
    std::vector<std::string> out;
    for (const auto& [l, m] : log_)
      if (l == level) out.push_back(m);
    return out;
  }

  // The documents of `path` through `make`; fails the test on a refusal or
  // a failed load.
  std::vector<Document::t> load(Document::maker make, const std::string& path) {
    auto loader = make(ws_, path);
    if (!loader) {
      ADD_FAILURE() << Document::load_error_to_string(loader.error());
      return {};
    }
    auto docs = loader->load();
    if (!docs) {
      ADD_FAILURE() << docs.error();
      return {};
    }
    return std::move(*docs);
  }

  std::string base_, root_;
  Workspace::t ws_;
  std::mutex log_mutex_;
  std::vector<std::pair<Log::Level, std::string>> log_;  // guarded by log_mutex_
};

// A loader test run both ways of opening a checked path: through openat2
// (false), and component by component as where openat2 is missing (true).
// base_/outside holds what the workspace must never show.
class CheckedLoaderTest : public LoaderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    Checked_open::force_walk_for_tests(GetParam());
    fs::create_directories(base_ + "/outside");
  }
  void TearDown() override {
    Checked_open::force_walk_for_tests(false);
    LoaderTest::TearDown();
  }

  // Puts a link to `target` in the place of `path`, what was there moved to
  // `aside`; put_back undoes it.
  static void swap_for_link(const std::string& path, const std::string& aside, const std::string& target) {
    fs::rename(path, aside);
    fs::create_symlink(target, path);
  }
  static void put_back(const std::string& path, const std::string& aside) {
    fs::remove(path);
    fs::rename(aside, path);
  }
};

inline std::string changed_text(const std::string& path) {
  return path + ": a symbolic link stands in it (it changed since it was checked)";
}

inline const std::string& meta_string(const Document::t& doc, std::string_view key) {
  static const std::string none = "<absent>";
  const Json* v = doc.metadata.find(key);
  return v && v->is_string() ? v->as_string() : none;
}

// `s` n times.
inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `format` n times, each "#" replaced by the copy's number.
inline std::string numbered(std::string_view format, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    for (char c : format) out += c == '#' ? std::to_string(i) : std::string(1, c);
  return out;
}

}  // namespace vey::testing_rag
