// The agent engine: the model call with or without streaming, the helpers
// that build and extend conversations, and the classification of model
// errors.
//
// Conversations are values: every helper answers a new conversation. Given a
// conversation to keep (an lvalue) it leaves it unchanged and copies it; given
// one the caller gives up (an rvalue) it appends in place, so that a loop
// appending many messages costs time linear in them. All functions may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "core/types/tools.hpp"

namespace vey::Engine {

// --- Model call ---------------------------------------------------------------

// The stream settings of every streamed model call: chunk timeout 30 s, no
// total timeout, buffer of 4096 pieces.
Types::stream_config default_stream_config();

// One model call. Without `on_chunk` (an empty function): `complete`, its
// result unchanged. With it: `stream`, every piece handed to on_chunk first
// and then folded into one answer: texts and reasoning concatenated, tool
// calls in the order of their first start with their argument text parsed
// (an empty text reads as {}, one that does not parse as null), finish
// reason and usage from the stream's summary, `model` = model.model_name.
// An error of the service is answered unchanged and the folded pieces are
// dropped. An exception of on_chunk stops the fold and passes through.
Result<Types::llm_response> run_llm_with_optional_streaming(const llm_service& service,
                                                            const Types::model_config& model,
                                                            const std::vector<tool_descriptor>& tools,
                                                            const Types::conversation& conversation,
                                                            const chunk_callback& on_chunk);

// --- Conversations ------------------------------------------------------------

// A System message of `system_prompt` and a User message of `user_text`.
// The metadata holds the bound invoke context's appendix text under
// Invoke_context::appendix_key when that text is not empty, and is empty
// otherwise.
Types::conversation make_conversation(const std::string& system_prompt, const std::string& user_text);

// Appends the answer as an Assistant message: one Text_block holding its
// text exactly (none when the text is absent), its tool calls and its
// reasoning.
Types::conversation add_assistant_message(const Types::conversation& conversation,
                                          const Types::llm_response& response);
Types::conversation add_assistant_message(Types::conversation&& conversation, const Types::llm_response& response);

// Appends a Tool message answering `call`: the result as compact JSON for
// Success, the message of an Error, "<handoff>" or "<approval_required>".
Types::conversation add_tool_result_message(const Types::conversation& conversation, const Types::tool_call& call,
                                            const Types::handler_result& result);
Types::conversation add_tool_result_message(Types::conversation&& conversation, const Types::tool_call& call,
                                            const Types::handler_result& result);

// Appends a User message of `text`.
Types::conversation add_user_feedback(const Types::conversation& conversation, const std::string& text);
Types::conversation add_user_feedback(Types::conversation&& conversation, const std::string& text);

// The messages the helpers above have copied from conversations given to keep,
// in this process since it started.
std::uint64_t messages_copied_for_tests();

// --- Model errors ---------------------------------------------------------------

// Context_length_exceeded: the message of an Invalid_input, External_failure
// or Internal error names an overflow of the context ("context length",
// "context window", "maximum context", "too many tokens", "token limit",
// "context_length_exceeded", in any ASCII case). Other: any other error.
#define VEY_CTORS_engine_error_class(C0, C, R, F) \
  C0(Context_length_exceeded)                     \
  C(Other, F(Types::error_category, error))
VEY_VARIANT(engine_error_class)

engine_error_class classify_engine_error(const Types::error_category& error);

// "Timeout", "Rate_limited", "Embedding_unsupported", or the constructor's
// name, ": " and the message.
std::string error_category_to_string(const Types::error_category& error);

}  // namespace vey::Engine
