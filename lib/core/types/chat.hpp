// The chat vocabulary: messages and their content, model answers and their
// streamed pieces, model settings and generation results. Plain immutable
// values, safe to share between threads; the converters are pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/types/form.hpp"

namespace vey::Types {

// --- Messages and content blocks ------------------------------------------------

// The lifetime of a prompt-cache marker.
#define VEY_NAMES_cache_ttl(N) N(Five_min) N(One_hour)
VEY_NAMES(cache_ttl)
VEY_CONVERTERS(cache_ttl)

// The kind of a cache marker; Ephemeral is the only one.
#define VEY_NAMES_cache_control_type(N) N(Ephemeral)
VEY_NAMES(cache_control_type)
VEY_FORM_LINK(cache_control_type)

// A prompt-cache marker; without `ttl` no lifetime is passed to the provider.
#define VEY_FIELDS_cache_control(F)    \
  F(cache_control_type, type_)         \
  F(std::optional<cache_ttl>, ttl)
VEY_RECORD(cache_control)
VEY_CONVERTERS(cache_control)

#define VEY_CTORS_image_source(C0, C, R, F) \
  C(Url, F(std::string, url))               \
  C(Base64, F(std::string, data))
VEY_VARIANT(image_source)
VEY_CONVERTERS(image_source)

// A piece of message content. Every constructor ends with its optional cache
// marker. Tool-use `arguments` is any JSON value, null included.
#define VEY_CTORS_content_block(C0, C, R, F)                        \
  R(Text_block, F(std::string, text)                                \
                    F(std::optional<Types::cache_control>, cache_control)) \
  R(Tool_use_block, F(std::string, id) F(std::string, name) F(Json, arguments) \
                        F(std::optional<Types::cache_control>, cache_control)) \
  R(Tool_result_block, F(std::string, tool_use_id) F(std::string, content)     \
                           F(std::optional<Types::cache_control>, cache_control)) \
  R(Image_block, F(image_source, source) F(std::string, media_type) F(std::string, data) \
                     F(std::optional<Types::cache_control>, cache_control))
VEY_VARIANT(content_block)
VEY_CONVERTERS(content_block)

#define VEY_NAMES_message_role(N) N(System) N(User) N(Assistant) N(Tool)
VEY_NAMES(message_role)
VEY_CONVERTERS(message_role)

// A model's request to run a tool; `arguments` is any JSON value.
#define VEY_FIELDS_tool_call(F) \
  F(std::string, id)            \
  F(std::string, name)          \
  F(Json, arguments)
VEY_RECORD(tool_call)
VEY_CONVERTERS(tool_call)

// One chat message. `tool_calls`: on Assistant messages, as the answer held
// them (an empty list differs from an absent one). `tool_call_id` and `name`:
// on Tool messages. `reasoning_content`: the model's reasoning, if any.
#define VEY_FIELDS_message(F)                         \
  F(message_role, role)                               \
  F(std::vector<content_block>, content_blocks)       \
  F(std::optional<std::vector<tool_call>>, tool_calls) \
  F(std::optional<std::string>, tool_call_id)         \
  F(std::optional<std::string>, name)                 \
  F(std::optional<std::string>, reasoning_content)
VEY_RECORD(message)
VEY_CONVERTERS(message)

// The messages of one exchange, with named values kept beside them.
#define VEY_FIELDS_conversation(F) \
  F(std::vector<message>, messages) \
  F(json_pairs, metadata)
VEY_RECORD(conversation)
VEY_CONVERTERS(conversation)

// --- Model answers and streaming -------------------------------------------------

#define VEY_NAMES_finish_reason(N) N(Stop) N(Tool_calls) N(Max_tokens) N(Content_filter)
VEY_NAMES(finish_reason)
VEY_CONVERTERS(finish_reason)

// Token counts of one model call; an unreported count is 0.
#define VEY_FIELDS_usage_stats(F)                \
  F(std::int64_t, prompt_tokens)                 \
  F(std::int64_t, completion_tokens)             \
  F(std::int64_t, total_tokens)                  \
  F(std::int64_t, cached_tokens)                 \
  F(std::int64_t, cache_creation_input_tokens)   \
  F(std::int64_t, cache_read_input_tokens)
VEY_RECORD(usage_stats)
VEY_CONVERTERS(usage_stats)

// One whole model answer. An empty `text` is present, not absent.
#define VEY_FIELDS_llm_response(F)                     \
  F(std::optional<std::string>, text)                  \
  F(std::optional<std::string>, reasoning_content)     \
  F(std::optional<std::vector<tool_call>>, tool_calls) \
  F(Types::finish_reason, finish_reason)               \
  F(usage_stats, usage)                                \
  F(std::string, model)
VEY_RECORD(llm_response)
VEY_CONVERTERS(llm_response)

// One piece of a streamed answer. `args_json` is a piece of the arguments'
// JSON text, never parsed.
#define VEY_CTORS_llm_response_chunk(C0, C, R, F)                              \
  R(Text_delta, F(std::string, text))                                          \
  R(Reasoning_delta, F(std::string, text))                                     \
  R(Tool_call_start, F(std::string, tool_call_id) F(std::string, name))        \
  R(Tool_call_delta, F(std::string, tool_call_id) F(std::string, args_json))   \
  C(Usage_update, F(usage_stats, usage))                                       \
  R(Done, F(Types::finish_reason, finish_reason))
VEY_VARIANT(llm_response_chunk)
VEY_CONVERTERS(llm_response_chunk)

// Settings of a streaming request (seconds; `buffer_size` in pieces).
#define VEY_FIELDS_stream_config(F)         \
  F(double, chunk_timeout)                  \
  F(std::optional<double>, total_timeout)   \
  F(std::int64_t, buffer_size)
VEY_RECORD(stream_config)
VEY_CONVERTERS(stream_config)

// The summary a streaming request returns after its last piece.
#define VEY_FIELDS_stream_complete(F)     \
  F(usage_stats, final_usage)             \
  F(Types::finish_reason, finish_reason)  \
  F(std::int64_t, chunks_received)
VEY_RECORD(stream_complete)
VEY_CONVERTERS(stream_complete)

// Success when the answer has a text (even empty) or at least one tool call;
// otherwise the reasoning-only refusal when it has a reasoning text, else
// "llm_response must have text or tool_calls".
std::expected<void, std::string> llm_response_validate(const llm_response& response);

// --- Model settings and generation results ------------------------------------------

// The kind of model service a `model_config` is meant for; Custom carries the
// service's name.
#define VEY_CTORS_model_provider(C0, C, R, F) \
  C0(Anthropic)                               \
  C0(Openai)                                  \
  C0(Ollama)                                  \
  C(Custom, F(std::string, name))
VEY_VARIANT(model_provider)
VEY_FORM_LINK(model_provider)

#define VEY_FIELDS_model_config(F)                         \
  F(model_provider, provider)                              \
  F(std::string, model_name)                               \
  F(std::optional<std::string>, api_base)                  \
  F(double, temperature)                                   \
  F(std::optional<std::int64_t>, max_tokens)               \
  F(std::optional<double>, top_p)                          \
  F(std::optional<std::vector<std::string>>, stop_sequences)
VEY_RECORD(model_config)
VEY_CONVERTERS(model_config)

// The result of plain generation; `elapsed` in seconds.
#define VEY_FIELDS_generate_result(F)            \
  F(std::string, text)                           \
  F(Types::finish_reason, finish_reason)         \
  F(std::int64_t, continuations)                 \
  F(std::optional<std::int64_t>, total_tokens)   \
  F(std::string, session_id)                     \
  F(double, elapsed)
VEY_RECORD(generate_result)
VEY_CONVERTERS(generate_result)

// A tool call waiting for approval; `expires_at` in seconds since the epoch.
#define VEY_FIELDS_approval_pending_info(F) \
  F(std::string, run_id)                    \
  F(std::string, agent_id)                  \
  F(std::string, tool_name)                 \
  F(double, expires_at)
VEY_RECORD(approval_pending_info)
VEY_CONVERTERS(approval_pending_info)

}  // namespace vey::Types
