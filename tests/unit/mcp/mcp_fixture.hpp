// Helpers of the MCP tests: the fake servers of tests/fakes, the npm peers
// (tests skip when node_modules is absent) and environment settings.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vey::test {

inline std::string source_path(const std::string& relative) { return std::string(VEY_SOURCE_DIR) + "/" + relative; }

inline std::string fake_stdio_server() { return source_path("tests/fakes/mcp_stdio_fake.py"); }

// The path of `file` in an installed npm package, or "" when node_modules
// lacks it.
inline std::string npm_file(const std::string& package, const std::string& file) {
  std::string path = source_path("node_modules/" + package + "/" + file);
  return std::filesystem::exists(path) ? path : "";
}

// Skips the test unless the package is installed; `path` names its `file`.
#define VEY_REQUIRE_NPM(path, package, file)                                \
  const std::string path = ::vey::test::npm_file(package, file);            \
  if (path.empty()) GTEST_SKIP() << package << " is not installed (npm ci)"

// Sets an environment variable for the life of the object.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~scoped_env() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vey::test
