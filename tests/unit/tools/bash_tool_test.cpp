/*
 * Fixes what the bash tool shows to models, how it reads their JSON input, and what its
 * placeholder handler answers before a real one is installed. The input cases call read_input
 * directly, while the placeholder cases send similar JSON through the handler, where input errors
 * are told before the missing installation. No command is run.
 */
#include "tools/bash_tool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fiber.hpp"
#include "unit/tools/tool_test_support.hpp"

namespace vey {
namespace {

using test::parse;

// The texts are compared whole, key order included, so any rewording or reordering of the schema
// fails here. The descriptor's own timeout of 60 is separate from the 30 seconds used when the
// input gives none.
TEST(Bash_tool, DescriptorAsModelsSeeIt) {
  const auto& d = Builtin_tools::bash_tool();
  EXPECT_EQ(d.name, "bash");
  EXPECT_EQ(d.description,
            R"j(Execute a system command (e.g. git, npm, docker, make). Use dedicated tools (read, write, ls) for file operations. Input: {"argv": ["git", "status"], "timeout": 30, "cwd": "src"}. Subject to Bash_policy and Bash_blacklist. Output: {"stdout": "...", "stderr": "...", "exit_code": 0, "duration": 0.12, "truncated": false}.)j");
  EXPECT_EQ(d.input_schema.dump(),
            R"j({"type":"object","properties":{"argv":{"type":"array","items":{"type":"string"},"description":"argv to execute (NOT a shell string)"},"cwd":{"type":"string","description":"Working directory (relative to workspace root, or absolute path under workspace root). Default: ."},"timeout":{"type":"number","description":"Max seconds; default = 30","minimum":0.0}},"required":["argv"]})j");
  EXPECT_EQ(d.timeout, 60.0);
  EXPECT_EQ(d.concurrency_limit, 4);
  EXPECT_FALSE(d.output_schema || d.cache_control);
}

// Unusable argv elements are dropped and an argv that is no array reads as empty. A timeout that
// is null, a string, zero or negative becomes 30, but large ones pass unchanged: 900 stays 900
// here although make_exec refuses more than 600.
TEST(Bash_tool, ReadsInputLeniently) {
  struct Case {
    const char* json;
    std::vector<std::string> argv;
    std::string cwd;
    double timeout;
  } cases[] = {
      {R"j({"argv":["ls",3,"-l",null]})j", {"ls", "-l"}, ".", 30.0},
      {R"j({"argv":"ls -l","cwd":null,"timeout":null})j", {}, ".", 30.0},
      {R"j({})j", {}, ".", 30.0},
      {R"j({"argv":[],"cwd":"src","timeout":0})j", {}, "src", 30.0},
      {R"j({"timeout":-5})j", {}, ".", 30.0},
      {R"j({"timeout":"60"})j", {}, ".", 30.0},
      {R"j({"timeout":30})j", {}, ".", 30.0},
      {R"j({"timeout":2.5})j", {}, ".", 2.5},
      {R"j({"timeout":900})j", {}, ".", 900.0},
      {R"j({"timeout":100000000000000000000000})j", {}, ".", 1e23},
  };
  for (const auto& c : cases) {
    auto in = Bash_tool::read_input(parse(c.json));
    EXPECT_EQ(in.argv, c.argv) << c.json;
    EXPECT_EQ(in.cwd, c.cwd) << c.json;
    EXPECT_EQ(in.timeout, c.timeout) << c.json;
  }
  // Leniency ends at cwd: null gives the default ".", but a number throws.
  EXPECT_THROW(Bash_tool::read_input(parse(R"j({"argv":["ls"],"cwd":1})j")), std::invalid_argument);
}

// The order of the checks shows in the errors: argv first, then cwd, and the "not installed" error
// once both pass. The argv [1] loses its number on reading and so fails just as [] does.
TEST(Bash_tool, PlaceholderChecksInputAndRunsNothing) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("bash_tool_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "src");
  auto ws = Workspace::of_dir(Workspace::make_policy({}), root.string()).value();
  auto handler = Builtin_tools::bash_placeholder_handler(ws);
  struct Case {
    const char* json;
    Types::error_category category;
    const char* message;
  } cases[] = {
      {R"j({"argv":[]})j", Types::error_category::Invalid_input{"Empty argv"}, "argv is required"},
      {R"j({"argv":[1]})j", Types::error_category::Invalid_input{"Empty argv"}, "argv is required"},
      {R"j({"argv":["ls"],"cwd":"../x"})j", Types::error_category::Invalid_input{"path contains .."},
       "Invalid cwd: ../x"},
      {R"j({"argv":["ls"],"cwd":"src"})j", Types::error_category::Internal{"bash tool not installed"},
       "Runtime.install_bash_tool must be called first"},
      {R"j({"argv":["ls"]})j", Types::error_category::Internal{"bash tool not installed"},
       "Runtime.install_bash_tool must be called first"},
  };
  // The handler takes a cancellation token, and a token is created from a scope, so the calls are
  // made inside one.
  Scope::run([&](Scope& scope) {
    auto token = Cancellation::create_token(scope);
    for (const auto& c : cases) {
      auto r = handler(parse(c.json), token);
      auto* e = std::get_if<Types::handler_result::Error>(&r);
      // A failed ASSERT returns from this lambda alone, so the directory is still removed below.
      ASSERT_NE(e, nullptr) << c.json;
      EXPECT_EQ(e->category, c.category) << c.json;
      EXPECT_EQ(e->message, c.message) << c.json;
      EXPECT_FALSE(e->retryable);
      EXPECT_TRUE(e->metadata.empty());
    }
  });
  fs::remove_all(root);
}

}  // namespace
}  // namespace vey
