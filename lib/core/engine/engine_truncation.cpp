// Answers cut off by the output token limit: ask again, continue and stitch
// the pieces together, or keep the partial answer.
#include <limits>
#include <string_view>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/engine/engine_run.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace vey::Engine {

namespace detail {

namespace {

using E = Types::event;
using Types::error_category;

constexpr std::size_t kMinContinuedChunk = 500;

constexpr const char* kContinueRequest =
    "Continue from where your previous response stopped. Do not repeat previous content.";

Types::llm_response with_text(Types::llm_response r, std::string text, Types::finish_reason finish) {
  r.text = std::move(text);
  r.finish_reason = finish;
  return r;
}

// One Assistant message holding the whole text and nothing else.
Types::message whole_answer(const std::string& text) {
  Types::message m;
  m.role = Types::message_role::Assistant;
  if (!text.empty()) m.content_blocks.push_back(Types::content_block::Text_block{text, std::nullopt});
  return m;
}

}  // namespace

Types::conversation Run::drain_follow_ups(Types::conversation conversation) const {
  if (!options_.follow_up_queue) return conversation;
  for (auto& text : options_.follow_up_queue->drain_all())
    conversation = add_user_feedback(std::move(conversation), text);
  return conversation;
}

// An answer kept by Continue or Return_partial comes before the follow-up
// texts drained with it, and is then recorded: the finish step must not add
// it again after them.
round_outcome Run::truncated(const agent_config& agent, const Types::llm_response& response,
                             Types::conversation conversation, const Types::Task_id& task_id,
                             std::int64_t iteration, std::int64_t limit) {
  const bool has_text = response.text && !Text::trim_blanks(*response.text).empty();
  publish(E::Llm_response_truncated{task_id, agent.model.model_name, Types::finish_reason::Max_tokens});
  const auto resend = [&](Types::conversation c, bool unchanged, const char* at_limit) -> round_outcome {
    unchanged_resends_ = unchanged ? unchanged_resends_ + 1 : 0;
    if (unchanged_resends_ > kMaxUnchangedResends)
      return fail(error_category::Internal{"Max iterations exceeded with truncated output"}, std::move(c));
    if (iteration + 1 < limit) return round_next{std::move(c)};
    return fail(error_category::Internal{at_limit}, std::move(c));
  };
  if (truncation_policy_ == on_max_tokens_policy::Retry) {
    const bool follow_ups = options_.follow_up_queue && options_.follow_up_queue->has_items();
    return resend(drain_follow_ups(std::move(conversation)), !follow_ups,
                  "Max iterations exceeded with truncated output");
  }
  if (!has_text) return resend(std::move(conversation), true, "Max iterations exceeded");
  unchanged_resends_ = 0;
  if (truncation_policy_ == on_max_tokens_policy::Return_partial) {
    return loop_answer{response, drain_follow_ups(add_assistant_message(std::move(conversation), response)), true};
  }
  // Continue: the partial answer and the continuation exchanges become one
  // assistant message holding the whole text.
  Types::conversation with_partial = add_assistant_message(std::move(conversation), response);
  const std::size_t kept = with_partial.messages.size() - 1;
  const double budget = agent.max_execution_time ? 0.5 * *agent.max_execution_time
                                                 : std::numeric_limits<double>::infinity();
  auto [whole, exchanges] = continue_chunks(agent, response, budget, std::move(with_partial));
  exchanges.messages.erase(exchanges.messages.begin() + static_cast<std::ptrdiff_t>(kept), exchanges.messages.end());
  exchanges.messages.push_back(whole_answer(whole.text.value_or("")));
  return loop_answer{std::move(whole), drain_follow_ups(std::move(exchanges)), true};
}

// The truncated answer counts as the first piece, so at most chunk limit - 1
// continuation calls are made. They publish no events, run no middleware and
// check no token; tool calls in their answers are not run.
std::pair<Types::llm_response, Types::conversation> Run::continue_chunks(const agent_config& agent,
                                                                         const Types::llm_response& truncated,
                                                                         double budget,
                                                                         Types::conversation conversation) {
  const double start = Clock::now();
  std::string text = truncated.text.value_or("");
  for (std::int64_t piece = 1;; ++piece) {
    if (piece >= chunk_limit_ || Clock::now() - start > budget)
      return {with_text(truncated, std::move(text), Types::finish_reason::Max_tokens), std::move(conversation)};
    conversation = add_user_feedback(std::move(conversation), kContinueRequest);
    auto next = call_model(agent, conversation);
    if (!next)
      return {with_text(truncated, std::move(text), Types::finish_reason::Max_tokens), std::move(conversation)};
    const std::string chunk = next->text.value_or("");
    conversation = add_assistant_message(std::move(conversation), *next);
    text += chunk;
    const auto finish = next->finish_reason;
    if (finish == Types::finish_reason::Stop || finish == Types::finish_reason::Content_filter)
      return {with_text(std::move(*next), std::move(text), Types::finish_reason::Stop), std::move(conversation)};
    if (Text::trim_blanks(chunk).size() < kMinContinuedChunk)
      return {with_text(std::move(*next), std::move(text), Types::finish_reason::Max_tokens), std::move(conversation)};
  }
}

}  // namespace detail

on_max_tokens_policy resolve_on_max_tokens(const std::vector<Types::tool_descriptor>& tools_sent,
                                           const agent_config& agent) {
  if (agent.on_max_tokens) return *agent.on_max_tokens;
  return tools_sent.empty() ? on_max_tokens_policy::Continue : on_max_tokens_policy::Return_partial;
}

std::int64_t resolve_max_continuation_chunks(const std::vector<Types::tool_descriptor>& tools_sent,
                                             const agent_config& agent) {
  if (agent.max_continuation_chunks) return *agent.max_continuation_chunks;
  return tools_sent.empty() ? std::numeric_limits<std::int64_t>::max() : 3;
}

}  // namespace vey::Engine
