/*
 * Checks how a conversation is built from a prompt and an input, and how the helpers that add an
 * assistant message, a tool result or user feedback extend one. Both tests are tables whose loops
 * compare each result with messages put together by hand. The second table applies its helpers to
 * one shared conversation and compares that with a fresh base_conversation() after each call, so a
 * helper that changed its input is caught at its own row.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine/engine.hpp"
#include "core/engine/invoke_context.hpp"

namespace vey {
namespace {

using Types::content_block;
using Types::handler_result;
using Types::message;
using Types::message_role;

// An empty text gives a message without content blocks, not one holding an empty block; the rows
// for empty input rely on that difference.
message text_message(message_role role, const std::string& text) {
  message m;
  m.role = role;
  if (!text.empty()) m.content_blocks.push_back(content_block::Text_block{text, std::nullopt});
  return m;
}

// The metadata entry is there so that a helper which dropped metadata would fail the comparison.
Types::conversation base_conversation() {
  Types::conversation c;
  c.messages = {text_message(message_role::System, "sys"), text_message(message_role::User, "hi")};
  c.metadata = {{"k", Json("v")}};
  return c;
}

TEST(Engine_conversation, MakeConversation) {
  struct Case {
    const char* name;
    bool bound;
    // Read only when bound is true; without a context there is nothing to carry it.
    std::optional<std::string> appendix;
    Types::json_pairs metadata;
  };
  const Case cases[] = {
      {"no context", false, std::nullopt, {}},
      {"context without appendix", true, std::nullopt, {}},
      {"appendix", true, "Be brief.", {{"_vey_system_prompt_appendix", Json("\n\nBe brief.")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is empty on purpose: the User message must still be present, just without a block.
    auto make = [] { return Engine::make_conversation("You help.", ""); };
    auto conv = c.bound ? Invoke_context::with_context(
                              Invoke_context::create({.system_prompt_appendix = c.appendix}), make)
                        : make();
    // The prompt is taken as given: callers add the appendix text themselves.
    EXPECT_EQ(conv.messages,
              (std::vector<message>{text_message(message_role::System, "You help."),
                                    text_message(message_role::User, "")}));
    EXPECT_EQ(conv.metadata, c.metadata);
  }
}

TEST(Engine_conversation, HelpersAppendOneMessageAndLeaveTheInput) {
  const Types::tool_call call{"call-1", "lookup", Json::object()};
  Types::llm_response with_text;
  with_text.text = "";
  with_text.reasoning_content = "because";
  with_text.tool_calls = std::vector{call};
  // Text stays unset here, which must give no block, while the engaged but empty text above must
  // give one empty Text_block.
  const Types::llm_response without_text;

  // The id and name repeat those of the call above, because a tool result has to point back to the
  // call it answers.
  auto tool_message = [](std::string text) {
    message m = text_message(message_role::Tool, text);
    m.tool_call_id = "call-1";
    m.name = "lookup";
    return m;
  };
  // Filled in by hand, since text_message would leave out the empty block expected here.
  message assistant_empty_text;
  assistant_empty_text.role = message_role::Assistant;
  assistant_empty_text.content_blocks = {content_block::Text_block{"", std::nullopt}};
  assistant_empty_text.tool_calls = std::vector{call};
  assistant_empty_text.reasoning_content = "because";
  message assistant_no_text;
  assistant_no_text.role = message_role::Assistant;

  const auto input = base_conversation();
  struct Case {
    const char* name;
    std::function<Types::conversation(const Types::conversation&)> apply;
    message appended;
  };
  const Case cases[] = {
      {"assistant with an empty text",
       [&](const auto& c) { return Engine::add_assistant_message(c, with_text); }, assistant_empty_text},
      {"assistant without text", [&](const auto& c) { return Engine::add_assistant_message(c, without_text); },
       assistant_no_text},
      {"success result",
       [&](const auto& c) {
         return Engine::add_tool_result_message(c, call, handler_result::Success{Json::object({{"n", 1.5}})});
       },
       tool_message("{\"n\":1.5}")},
      {"error result shows its message only",
       [&](const auto& c) {
         return Engine::add_tool_result_message(
             c, call, handler_result::Error{Types::error_category::Timeout{}, "took too long", true, {}});
       },
       tool_message("took too long")},
      {"hand-off result",
       [&](const auto& c) {
         return Engine::add_tool_result_message(c, call, handler_result::Handoff{"other", true, std::nullopt});
       },
       tool_message("<handoff>")},
      {"approval result",
       [&](const auto& c) {
         return Engine::add_tool_result_message(
             c, call, handler_result::Approval_required{"lookup", Json(), "ok?", std::nullopt, {}});
       },
       tool_message("<approval_required>")},
      {"success of an empty string", [&](const auto& c) {
         // The value is written as JSON, so an empty string becomes two quote characters and the
         // message still has text.
         return Engine::add_tool_result_message(c, call, handler_result::Success{Json("")});
       },
       tool_message("\"\"")},
      {"user feedback", [](const auto& c) { return Engine::add_user_feedback(c, "try again"); },
       text_message(message_role::User, "try again")},
      {"empty user feedback has no block", [](const auto& c) { return Engine::add_user_feedback(c, ""); },
       text_message(message_role::User, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = c.apply(input);
    EXPECT_EQ(input, base_conversation());
    // Must stop the test on a mismatch: std::equal below reads as many messages from out as input
    // has, and back() needs at least one.
    ASSERT_EQ(out.messages.size(), input.messages.size() + 1);
    EXPECT_TRUE(std::equal(input.messages.begin(), input.messages.end(), out.messages.begin()));
    EXPECT_EQ(out.messages.back(), c.appended);
    EXPECT_EQ(out.metadata, input.metadata);
  }
}

}  // namespace
}  // namespace vey
