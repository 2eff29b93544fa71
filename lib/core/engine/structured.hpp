// Structured output: one exchange that makes a model answer with a JSON value
// satisfying a JSON schema, asking again with feedback until the answer
// parses and validates or the attempts run out.
//
// The exchange runs on the calling thread and keeps no state beyond its
// arguments; any thread may run one. Hooks and the failure callback are
// called on that thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/agent_config.hpp"
#include "core/engine/cancellation.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/engine/llm_service.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey {
class Tool_registry;
}

namespace vey::Engine {

struct run_options;

// The optional arguments of a structured exchange; each default is given
// beside it.
struct structured_options {
  // Most model calls; 0 and 1 both mean exactly one.
  std::int64_t retry_limit = 3;
  // Before each model call: a replacement conversation, used for this call
  // and every later one. Empty: none.
  std::function<std::optional<Types::conversation>(const Types::conversation&)> before_call{};
  // After each model call: a replacement answer, the one stored and parsed.
  // Empty: none.
  std::function<std::optional<Types::llm_response>(const Types::llm_response&)> after_call{};
  // Told of each failed attempt (attempt from 1, why, the conversation so
  // far including that attempt's answer). Empty: none.
  std::function<void(std::int64_t, const Types::error_category&, const Types::conversation&)> on_failure{};
  // A conversation to continue: the user text is appended to it and no
  // system prompt is built. Absent: a new conversation of the agent's
  // system prompt and the user text.
  std::optional<Types::conversation> conversation{};
};

// A value that passed the schema, the answer it came from, the conversation
// including that answer, and the attempts used (from 1).
struct structured_output {
  Json value;
  Types::llm_response response;
  Types::conversation conversation;
  std::int64_t attempts = 0;
};

// Failure: the error with the conversation reached.
using structured_result = std::expected<structured_output, invoke_failure>;

// The instruction appended to the first message for a service without
// complete_structured; `schema_json` is the compact schema.
std::string structured_instruction(const std::string& schema_json);

// One structured exchange for `agent` (its system prompt, model and tools
// are read). Each attempt: check the token (flagged: Timeout), call the
// model (complete_structured with the schema when the service has it,
// otherwise complete with the instruction appended to the first message of
// that request only), append the answer, extract JSON from its text and
// validate it. Unparsable or invalid answers get a feedback message and
// another attempt while attempts remain; after the last the error is
// Invalid_input "JSON parse failed after <n> attempt(s): <why>" or the
// validation error itself. A model error ends the exchange unchanged.
structured_result run_structured(const structured_options& options, const Json& schema,
                                 const llm_service& service, const Cancellation::token& token,
                                 const agent_config& agent, const std::string& user_text);

// The closing request of an agent run asking for its structured answer.
inline constexpr const char* structured_final_request =
    "Based on the conversation above, provide your final response as valid JSON matching the response schema.";

// Runs the agent loop (run_agent with `loop`, except that the tool mode is
// Auto and the run id "unknown"; `loop.conversation` resumes a stored
// conversation), then a structured exchange that continues the loop's final
// conversation with structured_final_request, for `agent` without its tools.
// `options.conversation` is not used. A failure of the loop is answered
// unchanged; the loop's exceptions (Cancelled, Approval_pending,
// Stream_cancelled) pass through. `registry` must outlive the call.
structured_result run_agent_structured(const structured_options& options, const run_options& loop,
                                       const Json& schema, const llm_service& service,
                                       const Cancellation::token& token, const agent_config& agent,
                                       const std::string& user_text, const Tool_registry& registry);

}  // namespace vey::Engine
