// Building and extending conversations. A helper given a conversation it may
// consume appends in place; one given a conversation to keep copies it.
#include <atomic>
#include <cstdint>
#include <utility>
#include <variant>

#include "core/engine/engine.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/types/message.hpp"

namespace vey::Engine {

namespace {

// Forms each kind of message in one place and appends it to a conversation passed by value. The
// overloads that consume their conversation build the message and move both through `appended`;
// those that must keep it make a counted copy first and hand that copy to the consuming overload.
// The relaxed copy counter is the only state shared between calls.
Types::message plain_message(Types::message_role role, std::string text) {
  Types::message m;
  m.role = role;
  m.content_blocks = Message::content_of_string(std::move(text));
  return m;
}

// Relaxed order is enough, because the count guards no other data.
std::atomic<std::uint64_t> messages_copied{0};

// The result is a separate object, so `c = add_user_feedback(std::move(c), text)` empties c into
// it before assigning back.
Types::conversation appended(Types::conversation&& conversation, Types::message m) {
  conversation.messages.push_back(std::move(m));
  return std::move(conversation);
}

// Counts messages, not calls: keeping a conversation of 40 messages adds 40.
Types::conversation copy_of(const Types::conversation& conversation) {
  messages_copied.fetch_add(conversation.messages.size(), std::memory_order_relaxed);
  return conversation;
}

// What the model reads as a tool's answer.
std::string tool_result_text(const Types::handler_result& result) {
  using H = Types::handler_result;
  if (auto* s = std::get_if<H::Success>(&result)) {
    // A non-finite float cannot be written as JSON; its indented form keeps
    // the answer readable instead of failing the run.
    auto text = s->value.write();
    return text ? std::move(*text) : s->value.write_indented();
  }
  // Only the message reaches the model; the category and the retryable flag stay with the engine.
  if (auto* e = std::get_if<H::Error>(&result)) return e->message;
  if (std::holds_alternative<H::Handoff>(result)) return "<handoff>";
  return "<approval_required>";
}

}  // namespace

Types::conversation make_conversation(const std::string& system_prompt, const std::string& user_text) {
  Types::conversation c;
  c.messages.push_back(plain_message(Types::message_role::System, system_prompt));
  c.messages.push_back(plain_message(Types::message_role::User, user_text));
  std::string appendix = Invoke_context::appendix_text();
  // Only records the appendix. The caller must already have put it at the end of system_prompt,
  // where a later resume looks for it in order to replace it.
  if (!appendix.empty()) c.metadata.emplace_back(Invoke_context::appendix_key, Json(std::move(appendix)));
  return c;
}

Types::conversation add_assistant_message(Types::conversation&& conversation, const Types::llm_response& response) {
  Types::message m;
  m.role = Types::message_role::Assistant;
  // A text that is present but empty still gives one block; only an absent text gives none.
  if (response.text) m.content_blocks.push_back(Types::content_block::Text_block{*response.text, std::nullopt});
  m.tool_calls = response.tool_calls;
  m.reasoning_content = response.reasoning_content;
  return appended(std::move(conversation), std::move(m));
}

Types::conversation add_tool_result_message(Types::conversation&& conversation, const Types::tool_call& call,
                                            const Types::handler_result& result) {
  Types::message m = plain_message(Types::message_role::Tool, tool_result_text(result));
  m.tool_call_id = call.id;
  m.name = call.name;
  return appended(std::move(conversation), std::move(m));
}

Types::conversation add_user_feedback(Types::conversation&& conversation, const std::string& text) {
  return appended(std::move(conversation), plain_message(Types::message_role::User, text));
}

Types::conversation add_assistant_message(const Types::conversation& conversation,
                                          const Types::llm_response& response) {
  // The copy is a temporary, so overload resolution picks the consuming version; passing
  // `conversation` itself would call this function again without end.
  return add_assistant_message(copy_of(conversation), response);
}

Types::conversation add_tool_result_message(const Types::conversation& conversation, const Types::tool_call& call,
                                            const Types::handler_result& result) {
  return add_tool_result_message(copy_of(conversation), call, result);
}

Types::conversation add_user_feedback(const Types::conversation& conversation, const std::string& text) {
  return add_user_feedback(copy_of(conversation), text);
}

std::uint64_t messages_copied_for_tests() { return messages_copied.load(std::memory_order_relaxed); }

}  // namespace vey::Engine
