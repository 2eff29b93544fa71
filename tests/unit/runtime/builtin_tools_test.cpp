// The built-in tools reached through a runtime whose scripted model calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime_fixture.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/file_tools.hpp"

namespace vey::test {
namespace {

TEST_F(Runtime_test, ScriptedModelCallsBuiltinTools) {
  const std::string root = std::filesystem::canonical(dir_).string();
  auto workspace = Workspace::of_dir(std::nullopt, root).value();
  // The write and the read of the same file sit in different replies: the model is asked again
  // once the first reply's results are in, so the file exists when "read" runs.
  auto [llm, history] = Mock_provider::create({
      Mock_provider::Tool_calls_reply{std::nullopt,
                                      {call("c1", "write", Json::object({{"path", "notes/a.txt"},
                                                                         {"content", "hello\nworld"},
                                                                         {"create_dirs", true}})),
                                       call("c2", "calculator", Json::object({{"expression", "(2 + 3) * 4"}}))}},
      Mock_provider::Tool_calls_reply{std::nullopt,
                                      {call("c3", "read", Json::object({{"path", "notes/a.txt"}, {"offset", 1}, {"limit", 0}})),
                                       call("c4", "read", Json::object({{"path", "/etc/passwd"}, {"offset", 0}, {"limit", 0}})),
                                       call("c5", "grep", Json::object({{"pattern", "\\("}, {"path", "."}, {"glob", "*"}}))}},
      Mock_provider::Text_reply{"done"},
  });
  with_runtime({.llm = llm, .workspace = workspace}, [&](Runtime::t& rt) {
    std::vector<Types::tool_descriptor> offered;
    // Each built-in tool is registered with the runtime, but the agent is offered just the four
    // descriptors the script uses.
    for (auto& [descriptor, handler] : Builtin_tools::builtin_tools("rt", false, rt.workspace)) {
      ASSERT_TRUE(Runtime::register_tool(rt, descriptor.name, descriptor.description, descriptor.input_schema, handler));
      if (descriptor.name == "read" || descriptor.name == "write" || descriptor.name == "calculator" ||
          descriptor.name == "grep")
        offered.push_back(descriptor);
    }
    // The mutex is created once and captured by shared pointer, so file tools rebuilt for
    // different workspaces still lock the same one, and it lives as long as the callback does.
    auto lock = std::make_shared<std::mutex>();
    Runtime::register_file_tools_rebuild(rt, [lock](const Workspace::t& ws) { return Builtin_tools::file_tools(ws, lock); });
    ASSERT_TRUE(Runtime::register_agent(rt, agent("a", offered)));
    auto r = Runtime::invoke(rt, "a", "take notes");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(text_of(r), "done");
  });
  std::ifstream written(root + "/notes/a.txt");
  std::stringstream content;
  content << written.rdbuf();
  EXPECT_EQ(content.str(), "hello\nworld");
  // Index 0 is the latest request. It has to be that one, because only the third request carries
  // the results of both tool turns: 2 from the first and 3 from the second.
  const auto last = history->nth_complete(0);
  ASSERT_TRUE(last.has_value());
  std::vector<std::string> results;
  for (const auto& m : last->conversation.messages)
    if (m.role == Types::message_role::Tool) results.push_back(Message::text_of_message(m));
  ASSERT_EQ(results.size(), 5u);
  // Eleven bytes: "hello" is 5, the newline 1 and "world" 5.
  EXPECT_EQ(results[0], "\"Wrote 11 bytes to notes/a.txt\"");
  EXPECT_EQ(results[1], "20.0");
  // Offset 1 skips "hello", and the remaining line keeps its number in the file, 2. Limit 0 does
  // not cut the output to nothing. The quotes and the "\\t" come from the JSON encoding of the
  // string.
  EXPECT_EQ(results[2], "\"   2\\tworld\"");
  // The absolute path lies outside the workspace root. The refusal is an ordinary tool result, so
  // the other calls and the rest of the run go on.
  EXPECT_EQ(results[3], "Path validation failed");
  // The pattern is the two characters \( after C++ unescaping, which grep refuses. The handler's
  // failure also ends up as a result the model can read instead of ending the run.
  EXPECT_EQ(results[4], "Tool handler crashed: Invalid regex pattern");
}

}  // namespace
}  // namespace vey::test
