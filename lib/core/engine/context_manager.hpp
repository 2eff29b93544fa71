// Keeping a conversation within what a model can take: token estimates,
// three ways of shortening (drop the oldest messages, a sliding window, a
// summary written by the model), context-window sizes of known models and
// the decision whether to compress before a model call.
//
// Conversations are values: every function returns a new conversation and
// leaves its argument unchanged; metadata is carried over as it is. Token
// counts are estimates: bytes of text divided by 4.
//
// Truncation and the sliding window never separate an assistant message that
// asks for tools from the tool results that answer it: a dropped message
// takes the tool-result messages right after it along, even when that leaves
// fewer messages than a minimum asks for, so a shortened conversation never
// starts with orphan tool results (model services refuse those).
//
// All functions are pure except apply_summarize (and what calls it), which
// makes one model call and reports it through the event callback on the
// calling thread. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/types/agent.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/event.hpp"

namespace vey::Context_manager {

// Receives the events of the summarizer's model call; empty: none reported.
using event_callback = std::function<void(const Types::event&)>;

inline constexpr std::int64_t kBytesPerToken = 4;
inline constexpr double kSafetyMargin = 1.2;
inline constexpr std::int64_t kDefaultContextWindow = 8000;
// The token budget of Truncate_oldest.
inline constexpr std::int64_t kTruncateOldestBudget = 4000;
// Messages the summarizer keeps after its summary.
inline constexpr std::int64_t kRecentKept = 4;
// The summarizer's fallback truncation: keep_system true, these two.
inline constexpr std::int64_t kFallbackMinMessages = 4;
inline constexpr std::int64_t kFallbackMaxTokens = 4000;
// Floor of the default summarization target.
inline constexpr std::int64_t kMinSummarizeTarget = 8000;

// Whether to compress now; `reason` says why not (No_window_size,
// Below_threshold or Cooldown_active), absent when no threshold is set or
// when compressing.
struct compression_decision {
  bool compress = false;
  std::optional<Types::context_compression_skip_reason> reason;
  bool operator==(const compression_decision&) const = default;
};

// Bytes of each message's text, of each tool call's id, name and compact
// arguments, and of its tool_call_id and name, summed and divided by 4
// (truncating). Reasoning text does not count.
std::int64_t estimate_tokens(const Types::conversation& conversation);
// estimate_tokens times 1.2, truncated.
std::int64_t estimated_tokens_with_margin(const Types::conversation& conversation);

// Both strategies below drop the oldest others in whole groups (a message
// with the tool results right after it) and never drop the newest User
// message nor the newest Assistant group, however large.
//
// The System messages (only when keep_system) followed by the others, with
// the oldest groups dropped while the estimate is over max_tokens, as long as
// at least min_messages others remain. Unchanged when already within
// max_tokens and more than min_messages others; with no more than
// min_messages others, the System messages (when kept) followed by all
// others.
Types::conversation truncate_conversation(bool keep_system, std::int64_t min_messages,
                                          std::int64_t max_tokens,
                                          const Types::conversation& conversation);
// truncate_conversation with a budget of kTruncateOldestBudget tokens.
Types::conversation apply_truncate_oldest(bool keep_system, std::int64_t min_messages,
                                          const Types::conversation& conversation);
// The System messages followed by the others, the oldest groups dropped
// while more than max_messages others remain; when that is still over
// max_tokens, truncated further (keep_system, min_messages the larger of 2
// and the number of System messages).
Types::conversation apply_sliding_window(std::int64_t max_messages, std::int64_t max_tokens,
                                         const Types::conversation& conversation);

// Over max_tokens: everything before the last 4 messages (moved back so that
// tool results stay with their assistant message) is replaced by one System
// message "[Conversation Summary]\n<summary>" written by `summary_model`
// through `service` (null: none). Reports Llm_request_sent and
// Llm_response_received through `on_event`. Without service or model, on a
// model error and on an answer without text it falls back to
// truncate_conversation(true, 4, 4000). Always answers a conversation;
// Cancelled from the model call passes through.
Result<Types::conversation> apply_summarize(std::int64_t max_tokens,
                                            const std::optional<Types::model_config>& summary_model,
                                            const Types::conversation& conversation,
                                            const Engine::llm_service* service,
                                            const event_callback& on_event);

// Runs the strategy: Truncate_oldest through apply_truncate_oldest,
// Summarize through apply_summarize, Sliding_window through
// apply_sliding_window.
Result<Types::conversation> apply_strategy(const Types::context_strategy& strategy,
                                           const Types::conversation& conversation,
                                           const Engine::llm_service* service,
                                           const event_callback& on_event);

// One line "[Role]: text" per message, joined by line feeds.
std::string format_messages_for_summary(const std::vector<Types::message>& messages);

// The context window of a known model (by lower-cased substring), else
// kDefaultContextWindow.
std::int64_t default_context_window(std::string_view model_name);
// The override when given; else the service's context_window when it
// answers above 0; else default_context_window.
std::int64_t resolve_context_window(const Engine::llm_service& service, std::string_view model_name,
                                    std::optional<std::int64_t> override_window);

// No threshold: no compression and no reason. Otherwise compress when the
// estimate with margin reaches `threshold` of the resolved window and at
// least `cooldown` messages passed since the last compression.
compression_decision should_compress(std::optional<double> threshold,
                                     std::optional<std::int64_t> cooldown,
                                     const Engine::llm_service& service,
                                     std::string_view model_name,
                                     const Types::conversation& conversation,
                                     std::int64_t messages_since_last,
                                     std::optional<std::int64_t> override_window);

// apply_summarize with a target of the larger of 8000 and window / 8 and the
// given model as summary model.
Result<Types::conversation> apply_default_summarize(const Engine::llm_service& service,
                                                    const Types::model_config& model,
                                                    std::int64_t window,
                                                    const event_callback& on_event,
                                                    const Types::conversation& conversation);

}  // namespace vey::Context_manager
