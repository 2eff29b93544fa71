// The message text functions, the answer check and the prompt functions.
#include <gtest/gtest.h>

#include "core/types/agent.hpp"
#include "core/types/message.hpp"

namespace vey::Types {
namespace {

using B = content_block;

B text(std::string s) { return B::Text_block{std::move(s), std::nullopt}; }

TEST(Message, ContentOfString) {
  // Empty text gives no block at all, whereas a single space gives one. Whitespace and line ends
  // are kept as they are.
  EXPECT_TRUE(Message::content_of_string("").empty());
  for (const std::string s : {" ", "line 1\nline 2\n", "  padded  "}) {
    auto blocks = Message::content_of_string(s);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], text(s));
    EXPECT_EQ(Message::string_of_content(blocks), s);
  }
}

TEST(Message, StringOfContentJoinsTextAndResults) {
  const cache_control marker{cache_control_type::Ephemeral, cache_ttl::One_hour};
  // Text and tool results add to the string, joined in order with no separator. The tool call and
  // the image add nothing, not even the image's "d", and a cache marker makes no difference.
  std::vector<B> blocks = {
      B::Text_block{"a", marker},
      B::Tool_use_block{"id", "tool", Json(1), std::nullopt},
      B::Tool_result_block{"id", "b", std::nullopt},
      B::Image_block{image_source::Url{"u"}, "image/png", "d", std::nullopt},
      text("c"),
  };
  EXPECT_EQ(Message::string_of_content(blocks), "abc");
  EXPECT_EQ(Message::string_of_content({}), "");
}

TEST(Message, TextOfMessage) {
  // Neither the tool call nor the trailing "thinking" text counts as message text.
  message tool_only{message_role::Assistant, {}, std::vector<tool_call>{{"c", "t", Json()}},
                    std::nullopt, std::nullopt, std::string("thinking")};
  EXPECT_EQ(Message::text_of_message(tool_only), "");
  EXPECT_EQ(Message::content_opt(tool_only), std::nullopt);

  message empty_text{message_role::Assistant, {text("")}, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt};
  // A block holding empty text gives the same answer as no blocks: content_opt does not tell the
  // two apart.
  EXPECT_EQ(Message::content_opt(empty_text), std::nullopt);

  message result{message_role::Tool, Message::content_of_string("{\"ok\":true}"), std::nullopt,
                 std::string("c"), std::string("t"), std::nullopt};
  EXPECT_EQ(Message::text_of_message(result), "{\"ok\":true}");
  EXPECT_EQ(Message::content_opt(result), "{\"ok\":true}");
}

TEST(Types_answers, Validate) {
  const std::string reasoning_only =
      "reasoning_only_response: model produced reasoning but no actionable output (consider "
      "increasing max_tokens)";
  const std::string nothing = "llm_response must have text or tool_calls";
  using calls = std::optional<std::vector<tool_call>>;
  // Text that is present makes the answer valid even when empty, and so does at least one tool
  // call. An empty call list counts as no calls. Without either, the error depends on whether
  // reasoning is present, and an empty reasoning string counts as present.
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> reasoning;
    calls tool_calls;
    std::string error;  // empty: valid
  } cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"", "r", calls(std::vector<tool_call>{}), ""},
      {std::nullopt, "r", calls(std::vector<tool_call>{}), reasoning_only},
      {std::nullopt, "", std::nullopt, reasoning_only},
      {std::nullopt, "r", calls(std::vector<tool_call>{{"c", "t", Json()}}), ""},
      {std::nullopt, std::nullopt, std::nullopt, nothing},
      {std::nullopt, std::nullopt, calls(std::vector<tool_call>{}), nothing},
  };
  for (const Case& c : cases) {
    // The finish reason is Max_tokens in every case, including the valid ones, so the outcome
    // turns on the three varied fields.
    llm_response r{c.text, c.reasoning, c.tool_calls, finish_reason::Max_tokens, {}, "m"};
    auto v = llm_response_validate(r);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value());
    } else {
      // Stops the test before error() is read from a result that holds none.
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), c.error);
    }
  }
}

TEST(Types_prompts, ZonesAndTexts) {
  // An empty prompt is allowed and still carries its zone.
  system_prompt s = stable_prompt("");
  EXPECT_EQ(prompt_text(s), "");
  EXPECT_EQ(zone_of(s), zone_tag::Zone_stable);
  // The JSON form writes the zone as a one-element array holding its name, not as a bare string.
  EXPECT_EQ(system_prompt_to_json(s).dump(), R"({"sp_raw":"","sp_zone":["Zone_stable"]})");
  system_prompt v = volatile_prompt("now");
  EXPECT_EQ(prompt_text(v), "now");
  EXPECT_EQ(zone_of(v), zone_tag::Zone_volatile);
}

}  // namespace
}  // namespace vey::Types
