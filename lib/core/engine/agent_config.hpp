// The definition of one agent, and the approval handler and request that one
// of its fields involves. Plain values: built, copied with changed fields,
// never changed in place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/approval.hpp"
#include "core/engine/middleware.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/agent.hpp"
#include "core/types/chat.hpp"
#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Engine {

// What the agent loop hands an approval handler. `pending_action` is the
// object {"tool_call_id", "tool_name", "tool_input", "prompt"}, in this
// order; `metadata` is empty.
struct approval_request {
  std::string agent_id;
  std::string tool_name;
  Json tool_input;
  Types::conversation conversation;
  Json pending_action;
  Types::json_pairs metadata;
};

// Who decides on a tool that asks for approval.
//   Sync_callback: asked inside the loop, on the loop's thread.
//   Pending_approval: the run stops and is resumed once decided.
//   Webhook_approval: a signed HTTP request; `secret` is the signing key,
//   `timeout` in seconds.
#define VEY_CTORS_approval_handler(C0, C, R, F)                                              \
  C(Sync_callback, F(std::function<Approval::approval_outcome(const approval_request&)>, ask)) \
  C0(Pending_approval)                                                                       \
  R(Webhook_approval, F(std::string, url) F(std::string, secret) F(double, timeout))
VEY_VARIANT(approval_handler)

// What the loop does at its iteration limit: fail, or make one last call
// for a best answer.
enum class early_stopping_method { Fail, Generate };

// The reaction to an answer cut off by the output token limit.
enum class on_max_tokens_policy { Retry, Continue, Return_partial };

// One agent. The member defaults are the neutral values (empty, absent,
// Fail, No_caching) and the iteration limit every builder uses; the
// runtime's and the interface's builders set their own defaults for the
// context strategy, the compression threshold and the cooldown.
struct agent_config {
  // Must not be empty: names the agent in events, approvals and hand-offs.
  std::string id;
  // Used when there is no template or the template fails to render.
  Types::system_prompt system_prompt;
  std::optional<Types::system_prompt_template> system_prompt_template;
  Types::model_config model;
  // The tools offered to the model and the only ones the loop will run.
  std::vector<Types::tool_descriptor> tools;
  // Iteration limit of the loop; must be > 0.
  std::int64_t max_iterations = 1000000;
  // Applied in list order.
  std::vector<Engine::middleware> middleware;
  std::optional<Types::context_strategy> context_strategy;
  // Carried; no step of the engine reads it.
  std::optional<Types::resource_quota> resource_quota;
  // Wall-clock limit of one run, seconds; absent: none.
  std::optional<double> max_execution_time;
  Engine::early_stopping_method early_stopping_method = Engine::early_stopping_method::Fail;
  // Absent: resolved per run (Continue without tools, Return_partial with).
  std::optional<on_max_tokens_policy> on_max_tokens;
  // Absent: resolved per run (no bound without tools, 3 with).
  std::optional<std::int64_t> max_continuation_chunks;
  // Deadline of each tool handler call, seconds; must be > 0.
  std::optional<double> tool_timeout;
  // Share of the context window that triggers proactive compression.
  std::optional<double> context_compression_threshold;
  // Least number of iterations between two proactive compressions.
  std::optional<std::int64_t> compression_cooldown_messages;
  // Tokens; replaces the provider's or the model table's window.
  std::optional<std::int64_t> context_window_override;
  // With_cache_of needs a stable-zone system prompt.
  Types::cache_strategy cache_strategy = Types::cache_strategy::No_caching{};
  std::optional<Engine::approval_handler> approval_handler;
};

// The method a descriptor's "early_stopping_method" text selects: Generate
// for exactly "Generate" or "generate", Fail for any other text.
early_stopping_method early_stopping_method_of_text(std::string_view text);

// The policy a descriptor's "on_max_tokens" text selects ("retry"/"Retry",
// "continue"/"Continue", "return_partial"/"Return_partial"), or the error
// "Unknown on_max_tokens value: <text> (expected
// retry|continue|return_partial)".
std::expected<on_max_tokens_policy, std::string> on_max_tokens_of_text(std::string_view text);

}  // namespace vey::Engine
