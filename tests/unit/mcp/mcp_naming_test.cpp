/*
 * Checks the texts and categories of MCP errors and the rules for server and tool names. The error
 * table runs each value through both conversions, since the text shown and the category derived
 * from it may be worded differently. The naming tests go from refusing bad server names, through
 * building and shortening tool names, to finding names used twice. Warnings are observed by
 * replacing the global log sink, which has to be put back before the test's local variables go
 * away.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "mcp/mcp_errors.hpp"
#include "mcp/mcp_naming.hpp"
#include "platform/log.hpp"

namespace vey {
namespace {

using Types::error_category;

// The text keeps the numeric code, while the category is chosen by it: -32099 to -32000 counts as
// server-defined with both ends included, and the neighbours -32100 and -31999 are unknown. Some
// details are dropped on the way: the "ctx" of a parse error appears in neither form, and a
// cancellation's reason is missing from its category. A spawn failure without arguments leaves two
// spaces after the command.
TEST(Mcp_errors, TextsAndCategories) {
  using namespace Mcp_errors;
  struct Case {
    t error;
    std::string text;
    error_category category;
  } cases[] = {
      {Connection_closed{}, "MCP connection closed unexpectedly",
       error_category::External_failure{"MCP connection closed unexpectedly"}},
      {Parse_error{"ctx", "bad"}, "MCP parse error: bad", error_category::Invalid_input{"MCP parse error: bad"}},
      {Jsonrpc_error{-32601, "tools/x"}, "MCP error -32601: tools/x",
       error_category::Invalid_input{"MCP method not found: tools/x"}},
      {Jsonrpc_error{-32700, "m"}, "MCP error -32700: m", error_category::Invalid_input{"MCP parse error: m"}},
      {Jsonrpc_error{-32600, "m"}, "MCP error -32600: m", error_category::Invalid_input{"MCP invalid request: m"}},
      {Jsonrpc_error{-32602, "m"}, "MCP error -32602: m", error_category::Invalid_input{"MCP invalid params: m"}},
      {Jsonrpc_error{-32603, "m"}, "MCP error -32603: m", error_category::Internal{"MCP internal error: m"}},
      {Jsonrpc_error{-32000, "m"}, "MCP error -32000: m",
       error_category::External_failure{"MCP server-defined error -32000: m"}},
      {Jsonrpc_error{-32099, "m"}, "MCP error -32099: m",
       error_category::External_failure{"MCP server-defined error -32099: m"}},
      {Jsonrpc_error{-32100, "m"}, "MCP error -32100: m", error_category::Internal{"MCP unknown error code -32100: m"}},
      {Jsonrpc_error{-31999, "m"}, "MCP error -31999: m", error_category::Internal{"MCP unknown error code -31999: m"}},
      {Tool_failed{"read", "gone"}, "MCP tool read failed: gone", error_category::Internal{"MCP tool read failed: gone"}},
      {Server_crashed{42, 3, "oops"}, "MCP server (pid 42) crashed with exit 3: oops",
       error_category::External_failure{"MCP server (pid 42) crashed with exit 3: oops"}},
      {Request_timeout{7, 1.5}, "MCP request 7 timed out after 1.500s", error_category::Timeout{}},
      {Request_cancelled{3, "user"}, "MCP request 3 cancelled: user", error_category::Internal{"MCP request 3 cancelled"}},
      {Request_cancelled{3, std::nullopt}, "MCP request 3 cancelled", error_category::Internal{"MCP request 3 cancelled"}},
      {Spawn_failed{"node", {"a.js", "--x"}, "ENOENT"}, "MCP server failed to spawn: node a.js --x (ENOENT)",
       error_category::External_failure{"MCP server failed to spawn: node a.js --x (ENOENT)"}},
      {Spawn_failed{"node", {}, "ENOENT"}, "MCP server failed to spawn: node  (ENOENT)",
       error_category::External_failure{"MCP server failed to spawn: node  (ENOENT)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format(c.error), c.text);
    EXPECT_EQ(to_category(c.error), c.category) << c.text;
  }
}

TEST(Mcp_naming, ValidateServerName) {
  // The limit is inclusive: 32 characters pass here and 33 are refused in the table.
  EXPECT_TRUE(Mcp_naming::validate_server_name(std::string(32, 'a')));
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {"", "server name must not be empty"},
      {std::string(33, 'a'), "server name must be <=32 chars (got 33)"},
      {"my.server", R"(server name must contain only [a-zA-Z0-9_-]: "my.server")"},
      {"a\"b\\c", R"(server name must contain only [a-zA-Z0-9_-]: "a\"b\\c")"},
      {"t\tn\nr\rb\b", R"(server name must contain only [a-zA-Z0-9_-]: "t\tn\nr\rb\b")"},
      {std::string("x\x01y\x7f\xc3\xa9"), R"(server name must contain only [a-zA-Z0-9_-]: "x\001y\127\195\169")"},
  };
  // The refused name is quoted in the message with its special characters escaped. Bytes outside
  // printable ASCII become three decimal digits, not octal ones: 0x7f is written as \127 and 0xc3
  // 0xa9 as \195\169.
  for (const auto& c : cases) {
    auto r = Mcp_naming::validate_server_name(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), error_category(error_category::Invalid_input{c.message}));
  }
}

TEST(Mcp_naming, MangleWarnsAndCuts) {
  std::mutex m;
  std::vector<std::string> warnings;
  // The sink refers to local variables of this test, so it must be reset before they go out of
  // scope. It keeps only warnings, so messages at other levels don't disturb the counts.
  Log::set_sink_for_tests([&](Log::Level level, std::string_view text) {
    std::lock_guard l(m);
    if (level == Log::Level::Warning) warnings.emplace_back(text);
  });
  EXPECT_EQ(Mcp_naming::mangle_tool_name(false, "git hub", "search/code"), "mcp__git_hub__search_code");
  EXPECT_EQ(Mcp_naming::mangle_tool_name(true, "git hub", "search/code"), "git_hub_search_code");
  // An empty server name is replaced by a single "_". Between "mcp__" and "__tool" that makes five
  // underscores in a row.
  EXPECT_EQ(Mcp_naming::mangle_tool_name(false, "", "tool"), "mcp_____tool");
  // Replacement works on bytes and not on characters: this one character takes three bytes in
  // UTF-8 and becomes three underscores.
  EXPECT_EQ(Mcp_naming::sanitize("\xe2\x82\xac"), "___");
  EXPECT_TRUE(warnings.empty());

  // Short form: server "s", "_", then a tool of n - 2 bytes.
  auto of_length = [](std::size_t n) { return Mcp_naming::mangle_tool_name(true, "s", std::string(n - 2, 't')); };
  // Lengths up to 49 are silent, 50 to 60 give a warning but leave the name whole, and from 61 it
  // is cut to 60. The helper subtracts 2 from an unsigned length, so it needs at least 2.
  EXPECT_EQ(of_length(49).size(), 49u);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(of_length(50).size(), 50u);
  EXPECT_EQ(of_length(60).size(), 60u);
  // One warning each for the lengths 50 and 60. ASSERT stops the test here because the next line
  // indexes the list.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "MCP tool name is long (50 chars): s_" + std::string(48, 't'));
  EXPECT_EQ(of_length(61), "s_" + std::string(58, 't'));
  // The name of 61 characters adds one warning only: the notice about cutting replaces the one
  // about a long name.
  ASSERT_EQ(warnings.size(), 3u);
  // The warning quotes the name before the cut, with 59 letters, while the returned name has 58.
  EXPECT_EQ(warnings[2], "MCP tool name exceeds 60 chars and will be truncated: s_" + std::string(59, 't') + " (len=61)");
  Log::set_sink_for_tests({});
}

TEST(Mcp_naming, TitlesAndCollisions) {
  EXPECT_EQ(Mcp_naming::display_title("fs", "read"), "fs.read");
  // Without a server name the title is empty and not ".read", which leaves the caller free to use
  // another one.
  EXPECT_EQ(Mcp_naming::display_title("", "read"), "");
  // The result follows the second list and keeps its repeats: "b" occurs there twice and is
  // reported twice, while "c" is not in the first list.
  EXPECT_EQ(Mcp_naming::detect_collisions({"a", "b"}, {"b", "c", "b"}), (std::vector<std::string>{"b", "b"}));
  EXPECT_TRUE(Mcp_naming::detect_collisions({}, {"x"}).empty());
}

}  // namespace
}  // namespace vey
