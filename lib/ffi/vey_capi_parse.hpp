// Lenient readers of the host's descriptors: agents (with their model, tools,
// quota, context and cache strategies and prompt template) and skills.
//
// Reading rules, unless a reader says otherwise: a key absent or null counts
// as absent; an integer is a JSON number written without fraction or exponent
// and only such a number is read where an integer is expected; a fractional
// number is one written with a fraction or exponent (1.0, not 1) and only
// such a number is read where one is expected; a value of another type fails
// the reading. Failures are texts; the first one ends the reading. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/agent_config.hpp"
#include "core/skills/skill_descriptor.hpp"
#include "core/types/agent.hpp"
#include "core/types/chat.hpp"
#include "core/types/workflow.hpp"
#include "platform/json.hpp"

namespace vey::Vey_capi {

template <class T>
using parsed = std::expected<T, std::string>;

// "ollama", "openai", "anthropic" (after ASCII lower-casing) name those
// providers; any other text is Custom with the lower-cased text.
Types::model_provider parse_provider(std::string_view name);

// "provider" (text, "openai"), "model_name" (text, required), "api_base",
// "temperature" (0.7), "max_tokens", "top_p", "stop_sequences" (the texts of
// an array, nulls dropped; empty when absent, null or not an array).
parsed<Types::model_config> parse_model_config(const Json& model);

// "template", "variables", "required", all required; of the arrays the texts
// are taken, nulls dropped.
parsed<Types::system_prompt_template> parse_system_prompt_template(const Json& object);

// "name", "description" (required texts), "input_schema" (any JSON; null when
// absent), "timeout" (fractional seconds), "concurrency_limit" (integer).
parsed<Types::tool_descriptor> parse_tool_descriptor(const Json& tool);

// The two concurrency limits default to Json::kIntMax (no limit); the two
// token limits are absent when absent.
parsed<Types::resource_quota> parse_resource_quota(const Json& quota);

// The "context_strategy" object: its "tag" must be a text ("Truncate_oldest",
// "Summarize" or "Sliding_window", exactly); inside it a field absent, null or
// of another type takes its default.
parsed<Types::context_strategy> parse_context_strategy(const Json& strategy);

// The "cache_strategy" value (absent: null): null or "no_caching" give
// No_caching; ["with_cache_of", "five_min" | "one_hour"] (case-insensitive)
// gives With_cache_of.
parsed<Types::cache_strategy> parse_cache_strategy(const Json& value);

// The agent object, keys read in this order: "id", "system_prompt" (both
// required texts), "system_prompt_template" (an object, else absent), "model"
// (required object), "tools" (required array), "max_iterations" (1000000),
// "context_strategy" (Sliding_window 100 / 200000 when absent or not an
// object), "resource_quota" (absent when not an object),
// "max_execution_time", "early_stopping_method", "on_max_tokens",
// "max_continuation_chunks", "context_compression_threshold",
// "compression_cooldown_messages", "context_window_override",
// "cache_strategy". No middleware, tool timeout or approval handler.
parsed<Engine::agent_config> parse_agent_config(const Json& agent);

// The skill object: "schema_version" (integer), "id", "description" (texts),
// all required; "name" (the id when absent or not a text);
// "system_prompt_override" (a text, or an object with "zone" stable, volatile
// or both); "tool_filter" ("All", "Only a, b", "Except a, b"); "trigger"
// ("Manual", "Keyword...", else Auto); "expected_output" (any JSON). Nothing
// when the descriptor is rejected.
std::optional<Skills::skill_descriptor> parse_skill_descriptor(const Json& skill);

}  // namespace vey::Vey_capi

namespace vey::Vey_capi {

// The workflow object: "id", "name" (required texts), "version" (integer,
// 1), "steps" (a step in its JSON form, absent or null: an empty Sequential;
// any other value that is not a step fails with "key \"steps\" is not a
// workflow step: " and the step reader's text), "variables" (required
// object, its members in order),
// "parallel_limit" (integer, 4), "timeout" (fractional seconds, 3600.0).
// The failure policy is always Fail_fast.
parsed<Types::workflow_def> parse_workflow(const Json& workflow);

// The approval handler configuration: "mode" "sync_callback" (with the
// integer "handler_id") or "webhook" (with the text "url", the text
// "secret" ("") and the fractional "timeout_sec" (300.0)). Any other mode:
// "Unknown approval handler mode: <mode> (expected sync_callback|webhook)".
struct approval_handler_config {
  std::optional<std::int64_t> handler_id;  // sync_callback
  std::string url, secret;                 // webhook
  double timeout = 300.0;
};
parsed<approval_handler_config> parse_approval_handler(const Json& config);

// A parallel invocation request: "specs" (required array of objects with the
// text "agent_id" (required), the text "input" and the boolean
// "blocking_approval" (false)), "parallel_limit" (integer, 4) and
// "failure_policy" (exactly "Continue_on_failure" continues; anything else,
// or none, stops at the first failure).
struct parallel_spec_request {
  std::string agent_id;
  std::optional<std::string> input;
  bool blocking_approval = false;
};
struct parallel_request {
  std::vector<parallel_spec_request> specs;
  std::int64_t parallel_limit = 4;
  bool continue_on_failure = false;
};
parsed<parallel_request> parse_parallel_request(const Json& request);

}  // namespace vey::Vey_capi
