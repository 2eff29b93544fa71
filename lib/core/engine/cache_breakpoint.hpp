// Prompt-cache breakpoints: which parts of a request to mark for a provider's
// prompt cache, kept within the number of marks the provider accepts.
//
// Before a model call of an agent that caches, the agent loop proposes
// candidates (Engine::build_breakpoint_candidates), plans them against the
// provider's limit (Cache_breakpoint::plan_breakpoints), reports each dropped
// one and marks the kept ones (Engine::apply_breakpoints). Tool definitions
// carry their own mark: a tool candidate is only ever reported, never marked.
//
// Pure functions of their arguments (the plan asks the service for its
// limit); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/chat.hpp"
#include "core/types/event.hpp"

namespace vey::Cache_breakpoint {

// One proposed mark. `estimated_tokens` is carried only; `priority` orders
// the candidates, higher first.
struct breakpoint_candidate {
  Types::breakpoint_location location;
  Types::cache_ttl ttl = Types::cache_ttl::Five_min;
  std::int64_t estimated_tokens = 0;
  std::int64_t priority = 0;
  bool operator==(const breakpoint_candidate&) const = default;
};

// The figures of each kind of candidate.
inline constexpr std::int64_t kSystemTokens = 1000;
inline constexpr std::int64_t kSystemPriority = 100;
inline constexpr std::int64_t kMessageTokens = 200;
inline constexpr std::int64_t kMessagePriority = 10;
inline constexpr std::int64_t kToolTokens = 500;
inline constexpr std::int64_t kToolPriority = 60;

using dropped_candidate = std::pair<breakpoint_candidate, Types::drop_reason>;

struct plan {
  std::vector<breakpoint_candidate> kept;
  // In the order they were ranked.
  std::vector<dropped_candidate> dropped;
  bool operator==(const plan&) const = default;
};

// Limit: `maximum` when given, else the service's max_breakpoints (0 when
// it does not say). A limit of 0 or less drops every candidate, in order, as
// Unsupported_by_provider. Otherwise the candidates are ranked by priority
// (stable: equal priorities keep their order); the first `limit` are kept,
// the rest dropped as Over_budget.
plan plan_breakpoints(std::optional<std::int64_t> maximum, const Engine::llm_service& service,
                      const std::vector<breakpoint_candidate>& candidates);

// The descriptor with cache_control {Ephemeral, ttl}.
Types::tool_descriptor mark_tool(Types::cache_ttl ttl, const Types::tool_descriptor& tool);
// The message with its last content block marked {Ephemeral, ttl};
// unchanged when it has no blocks.
Types::message mark_message(Types::cache_ttl ttl, const Types::message& message);

}  // namespace vey::Cache_breakpoint

namespace vey::Engine {

// The candidates of one request, in this order: the last User message with
// content (its last block), the system prompt (when the conversation has a
// System message), then each tool whose own cache_control names a TTL, with
// that TTL.
std::vector<Cache_breakpoint::breakpoint_candidate> build_breakpoint_candidates(
    Types::cache_ttl ttl, const std::vector<Types::tool_descriptor>& tools,
    const Types::conversation& conversation);

// The conversation with the kept candidates marked {Ephemeral, ttl}: for the
// System candidate the last block of every System message, for a Message
// candidate its block. Other blocks, fields and the metadata stay as they
// are; unchanged when nothing is kept.
Types::conversation apply_breakpoints(Types::cache_ttl ttl,
                                      const std::vector<Cache_breakpoint::breakpoint_candidate>& kept,
                                      const Types::conversation& conversation);

// The block with its cache_control replaced by `mark`, any kind of block.
Types::content_block set_cache_control(const std::optional<Types::cache_control>& mark,
                                       const Types::content_block& block);

// Whether `text` ends with `suffix` (always for the empty suffix).
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace vey::Engine
