// Plain generation: free text from an agent's system prompt and one user
// message, without tools. An answer cut off by the output token limit is
// continued and the pieces are joined, until the model stops by itself, a
// continuation adds too little to be worth another call, or the total time
// limit runs out.
//
// A run lives on the calling thread and keeps no state between runs; any
// thread may run one. The event and chunk callbacks are called on that
// thread, synchronously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/agent_config.hpp"
#include "core/engine/cancellation.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/engine/llm_service.hpp"
#include "core/types/chat.hpp"
#include "core/types/event.hpp"

namespace vey::Generate {

// The User message asking the model to go on after a cut-off answer.
inline constexpr const char* continuation_request =
    "Continue from where your previous response stopped. Do not repeat previous content.";
// A continuation piece shorter than this (bytes, white space trimmed) ends
// the run.
inline constexpr std::size_t min_continuation_bytes = 500;
// Cut-off answers with an empty text in a row, while nothing has been
// generated, after which the run gives up.
inline constexpr int max_empty_pieces = 3;

// The optional arguments of a run; each default is given beside it.
struct options {
  std::optional<std::string> session_id{};     // "unknown"
  // Output-token limit of this run's model calls. Absent: the agent's.
  std::optional<std::int64_t> max_tokens{};
  // Seconds from the start, checked between model calls only; a call in
  // progress is not interrupted. Absent: none.
  std::optional<double> total_timeout{};
  // Receives Llm_request_sent, Llm_response_received, Llm_response_truncated
  // and Generate_continuation. Empty: no events.
  std::function<void(const Types::event&)> on_event{};
  // With it every model call streams; every piece is handed to it before it
  // is folded. Empty: no streaming.
  Engine::chunk_callback on_chunk{};
};

// The result and the final conversation (the system and user messages, then
// every answer and continuation request in order).
struct generate_output {
  Types::generate_result result;
  Types::conversation conversation;
};

// Failure: the error with the conversation reached.
using generate_run_result = std::expected<generate_output, invoke_failure>;

// One generation run for `agent` (its system prompt and model; template,
// tools and middleware are not used). Checks the token before every model
// call (flagged: throws Cancelled). Failures: a model error, unchanged;
// Timeout when the total time limit passes before any text exists (with
// text it is a partial success, finish reason Max_tokens); Internal
// "Generate failed: model returned no content" when a cut-off answer has no
// text while nothing has been generated; Internal "model returned no
// content" after max_empty_pieces cut-off answers with an empty text in a
// row while nothing has been generated. A content-filter stop and an answer
// with tool calls (which are not run) end the run with finish reason Stop.
generate_run_result run(const options& options, const Engine::agent_config& agent, const std::string& user_text,
                        const Cancellation::token& token, const Engine::llm_service& service);

// Engine::run_llm_with_optional_streaming without tools; a streamed answer
// carries no reasoning text (Reasoning_delta pieces still reach on_chunk).
Result<Types::llm_response> run_llm_with_optional_streaming(const Engine::llm_service& service,
                                                            const Types::model_config& model,
                                                            const Types::conversation& conversation,
                                                            const Engine::chunk_callback& on_chunk);

// Engine::make_conversation without the appendix entry: the metadata is
// always empty.
Types::conversation make_conversation(const std::string& system_prompt, const std::string& user_text);

using Engine::add_assistant_message;
using Engine::add_user_feedback;

}  // namespace vey::Generate
