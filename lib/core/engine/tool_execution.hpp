// The middleware chains of an agent and the pipeline that runs one tool
// handler: input check, progress texts, before-tool hooks, the handler under
// an optional deadline, the output check and after-tool hooks.
//
// The chains fold an agent's middleware list in list order: each hook sees
// the value the previous one left; an absent hook or one answering nullopt
// leaves it unchanged. What a hook throws passes through. All functions may
// be called from any thread; hooks and callbacks are called on the calling
// thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/agent_config.hpp"
#include "core/engine/cancellation.hpp"
#include "core/engine/middleware.hpp"
#include "core/engine/tool_registry.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/tools.hpp"

namespace vey::Engine {

// Receives the progress texts of a tool call.
using progress_callback = std::function<void(std::string_view)>;

// The four chains that always run every hook.
Types::conversation apply_before_llm(const std::vector<middleware>& chain, Types::conversation conversation);
Types::llm_response apply_after_llm(const std::vector<middleware>& chain, Types::llm_response response);
Types::tool_call apply_before_tool(const std::vector<middleware>& chain, Types::tool_call call);
// Each hook sees `call` unchanged and the result left by the previous one.
Types::handler_result apply_after_tool(const std::vector<middleware>& chain, const Types::tool_call& call,
                                       Types::handler_result result);

// Asks the on_error hooks in list order; the first that answers decides and
// later hooks are not asked. When none answers: fallback(error).
Types::handler_result apply_on_error(
    const std::vector<middleware>& chain, const Types::conversation& conversation, const Types::error_category& error,
    const std::function<Types::handler_result(const Types::error_category&)>& fallback);

// The first of the agent's tools named exactly `name`, or nullopt.
std::optional<Types::tool_descriptor> find_tool(const agent_config& agent, std::string_view name);

// Runs one tool call and answers its result. Every failure of the handler
// becomes an Error result (Stream_cancelled passes through); what progress
// callbacks and hooks throw passes through.
//  1. `input` is checked against the descriptor's input schema; a failure
//     answers Error "Schema mismatch: <why>" (category Invalid_input) or
//     "Schema validation failed" at once, without progress or hooks.
//  2. Progress "Starting tool <name>" (the descriptor's progress_callback,
//     then `on_progress`), then the before_tool chain over {tool_call_id,
//     name, input}.
//  3. The handler receives the arguments of the chain's tool call. When the
//     chain changed them they are checked against the input schema again; a
//     failure skips the handler and becomes the result.
//  4. With `tool_timeout` (seconds) the handler runs on a thread of the
//     token's scope: at the deadline the call answers the retryable Timeout
//     error "Tool '<name>' exceeded tool_timeout of <s>s" at once: the
//     handler's stop token stops and the token it was given (one of its own
//     on the same scope) is flagged; a handler that does not stop runs on
//     until the scope closes, its result dropped. A token flagged first
//     answers Error "Tool '<name>' cancelled". Without a timeout the handler
//     runs on the calling thread with `token` itself.
//  5. Whatever the handler throws (Cancelled included) becomes Error
//     "Tool handler crashed: <what>", category Internal.
//  6. A Success checked against the output schema, when there is one.
//  7. Progress by the result's kind ("Tool <name> succeeded", "... failed",
//     "... handoff", "... approval required"); then the after_tool chain
//     over (the chain's tool call, result).
Types::handler_result execute_tool(const Cancellation::token& token, const Types::tool_descriptor& descriptor,
                                   const tool_handler& handler, const Json& input, const std::vector<middleware>& chain,
                                   const progress_callback& on_progress, const std::string& tool_call_id,
                                   std::optional<double> tool_timeout);

}  // namespace vey::Engine
