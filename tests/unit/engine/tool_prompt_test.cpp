// The tool block for models without native tool calls, and reading tool
// calls back out of their answers.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/engine/tool_prompt.hpp"
#include "platform/log.hpp"
#include "unit/types/cases.hpp"

namespace vey::Tool_prompt {
namespace {

using Types::testing::parse;

Types::tool_descriptor tool(std::string name, std::string description, std::string schema) {
  Types::tool_descriptor t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = parse(schema);
  return t;
}

// Collects the warnings logged while it lives.
class Warnings {
 public:
  // Installs a sink that writes into this object, so only one Warnings should live at a time;
  // ParseTable makes one for each case.
  Warnings() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      if (level != Log::Level::Warning) return;
      std::lock_guard lock(mu_);
      seen_.emplace_back(text);
    });
  }
  // Resets the sink before mu_ and seen_ are destroyed, because the lambda holds `this` and a
  // later log line would write into a dead object.
  ~Warnings() { Log::set_sink_for_tests({}); }
  // Moves the list out, so a second call returns only what was logged since the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::move(seen_);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

const std::string kHeaderStart =
    "## Available Tools\n\nYou have access to the following tools. To use a tool, respond with a "
    "JSON block:\n\n```json\n";

// With no tools the example shows "arguments": {}, whereas a list with tools shows {...}, so the
// two headers share only kHeaderStart.
TEST(Tool_prompt, EmptyListIsHeaderAlone) {
  EXPECT_EQ(descriptors_to_prompt_text({}),
            kHeaderStart + "{\"tool_calls\": [{\"name\": \"tool_name\", \"arguments\": {}}]}\n```\n");
}

TEST(Tool_prompt, TwoTools) {
  std::vector<Types::tool_descriptor> tools = {
      tool("search", "Find things", R"({"type":"object","properties":{"q":{"type":"string"}}})"),
      tool("now", "The time", "{}"),
  };
  const std::string expected = kHeaderStart +
                               "{\"tool_calls\": [{\"name\": \"tool_name\", \"arguments\": {...}}]}\n"
                               "```\n"
                               "\n\n"
                               "### search\nDescription: Find things\nSchema: " +
                               tools[0].input_schema.write_indented() +
                               "\n\n"
                               "### now\nDescription: The time\nSchema: {}\n";
  EXPECT_EQ(descriptors_to_prompt_text(tools), expected);
  // The expected text is built with write_indented itself, so it would match even if the schema
  // came out on a single line. This makes sure it really is spread over several.
  EXPECT_NE(tools[0].input_schema.write_indented().find('\n'), std::string::npos);
}

TEST(Tool_prompt, ParseTable) {
  struct Case {
    std::string text;
    std::vector<Types::tool_call> calls;
    std::string warning;  // empty: none
  };
  const std::string block = R"({"tool_calls": [{"name": "search", "arguments": {"q": "x"}}]})";
  const std::vector<Types::tool_call> search = {{"synth_0", "search", parse(R"({"q":"x"})")}};
  const std::string prefix = "Tool_prompt.parse_tool_calls_from_text: ";
  const std::string suffix = " \u2014 returning []";
  // The first balanced object or array decides: "[1, 2] " before the block yields no calls, and a
  // broken {"a": } is not skipped to reach the valid block after it. Entries without a string name
  // are dropped and ids count only those kept, so "a" and "b" become synth_0 and synth_1. Missing
  // or null arguments become {}, while an array is kept as it is. Braces and escaped quotes inside
  // strings do not affect the balance.
  const Case cases[] = {
      {block, search, ""},
      {"```json\n" + block + "\n```", search, ""},
      {"I will search.\n```json\n" + block + "\n```", search, ""},
      {"I will search.\n" + block, search, ""},
      {R"({"tool_calls": [{"name": 1}, {"arguments": {}}, {"name": "a"}, {"name": "b", "arguments": null}, 7]})",
       {{"synth_0", "a", Json::object()}, {"synth_1", "b", Json::object()}},
       ""},
      {R"({"tool_calls": [{"name": "a", "arguments": [1]}]})", {{"synth_0", "a", parse("[1]")}}, ""},
      {R"({"tool_calls": {}})", {}, "tool_calls: expected array"},
      {R"({"tool_calls": null})", {}, ""},
      {R"({"answer": 1})", {}, ""},
      {"[1, 2] " + block, {}, ""},
      {"plain prose", {}, "no JSON object/array found in text"},
      {R"(first {"a": } then )" + block, {}, "balanced block not valid JSON"},
      {R"(x {"tool_calls": [{"name": "q", "arguments": {"s": "}\"{"}}]} y)",
       {{"synth_0", "q", parse(R"({"s":"}\"{"})")}},
       ""},
  };
  for (const Case& c : cases) {
    Warnings warnings;
    EXPECT_EQ(parse_tool_calls_from_text(c.text), c.calls) << c.text;
    std::vector<std::string> expected;
    // A case without a warning expects an empty list, so an unexpected warning fails it as well.
    if (!c.warning.empty()) expected.push_back(prefix + c.warning + suffix);
    EXPECT_EQ(warnings.take(), expected) << c.text;
  }
}

// The fence goes only when it is also closed; an unclosed one stays and the text is merely trimmed
// at both ends.
TEST(Tool_prompt, StripLeadingFence) {
  EXPECT_EQ(strip_leading_fence("  ```json\n {\"a\":1} \n```  "), "{\"a\":1}");
  EXPECT_EQ(strip_leading_fence("\n```json\nunclosed  "), "```json\nunclosed");
  EXPECT_EQ(strip_leading_fence(" text "), "text");
}

}  // namespace
}  // namespace vey::Tool_prompt
