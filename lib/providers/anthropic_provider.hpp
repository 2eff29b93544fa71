// The Messages API as a model service: request bodies, answers, the event
// stream and the mapping of every failure to an error category.
//
// A provider is created once per configured entry and shared: every operation
// only reads it (set_network flips one atomic flag), so calls may run on
// several threads at once. Requests block the calling thread; a stop request
// on its current_stop_token() ends them with Cancelled. No other exception
// leaves an operation, except Stream_cancelled (and Cancelled) thrown by a
// stream's chunk callback, which pass through untouched.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/chat.hpp"
#include "core/types/config.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"
#include "providers/http_client.hpp"

namespace vey::Anthropic_provider {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr std::int64_t kDefaultMaxTokens = 4096;

// The provider: the settings of one Anthropic service.
struct t {
  std::string api_key;   // never empty
  std::string base_url;  // origin and optional path prefix, used as given
  // Set by set_network; requests fail with Internal until then.
  std::atomic<bool> net{false};
};

// Invalid_input "Anthropic provider requires Anthropic configuration" for
// another kind of entry, "api_key must not be empty" for an empty key;
// otherwise a provider with the configured base URL (kDefaultBaseUrl when
// absent) and no network.
Result<std::shared_ptr<t>> create(const Types::llm_provider_config& config);

// Lets the provider send requests. May be called at any time, again too.
void set_network(t& provider);

// --- Requests ----------------------------------------------------------------

// {"type":"ephemeral"} with "ttl" "5m" or "1h" when the marker has one.
Json cache_control_to_json(const Types::cache_control& cache);
// One content block; its cache marker, when present, is the first key.
Json emit_block_with_cache(const Types::content_block& block);
// One "tool_use" object per call, in order, never with a cache marker.
Json build_tool_calls_content(const std::vector<Types::tool_call>& calls);
// {"role", "content": [...]} of one message (system and tool messages are sent
// as "user"; a tool message with a call id as one "tool_result").
Json build_message_json(const Types::message& message);
// The blocks of every system message in order (absent when there are none)
// and the conversation without its system messages.
std::pair<std::optional<std::vector<Types::content_block>>, Types::conversation> extract_system_prompt(
    const Types::conversation& conversation);
// {"cache_control"?, "name", "description", "input_schema"}.
Json tool_descriptor_to_json(const Types::tool_descriptor& tool);
// The request body, one line of compact JSON; a schema asks for a structured
// answer, `stream` for an event stream. Fails only on a value JSON cannot hold
// (a non-finite number): Invalid_input.
Result<std::string> build_request_body(const Types::model_config& model,
                                       const std::vector<Types::tool_descriptor>& tools,
                                       const Types::conversation& conversation, bool stream = false,
                                       const std::optional<Json>& schema = std::nullopt);
// "x-api-key", then "anthropic-version".
Http_client::header_list auth_headers(const t& provider);

// --- Answers -----------------------------------------------------------------

Types::error_category http_error_to_error_category(const Http_client::http_error& error);
// "tool_use" -> Tool_calls, "max_tokens" -> Max_tokens, anything else -> Stop.
Types::finish_reason parse_stop_reason(std::string_view reason);
// input/output/cache counts of a usage object (0 for any count that is not a
// JSON integer); total = input + output; cached_tokens 0. Never fails.
Types::usage_stats parse_usage(const Json& usage);
// The texts and the tool calls of a "content" array, in block order; an error
// text for a malformed array or block.
std::expected<std::pair<std::vector<std::string>, std::vector<Types::tool_call>>, std::string>
parse_content_blocks(const Json& content);
// A whole answer; an error text when "model" or "content" is missing or
// malformed.
std::expected<Types::llm_response, std::string> parse_llm_response(const Json& answer);

// Reads one event stream to its end (or its "message_stop" or error event),
// passing chunks to `on_chunk`; the body of `stream` once the response head has
// arrived.
Result<Types::stream_complete> read_stream(Http_client::Line_reader& lines, const Engine::chunk_callback& on_chunk);

// --- Operations ----------------------------------------------------------------

Result<Types::llm_response> complete(const t& provider, const Types::model_config& model,
                                     const std::vector<Types::tool_descriptor>& tools,
                                     const Types::conversation& conversation);
// As complete, asking for an answer that follows `schema` (not checked here).
Result<Types::llm_response> complete_structured(const t& provider, const Types::model_config& model,
                                                const std::vector<Types::tool_descriptor>& tools,
                                                const Types::conversation& conversation, const Json& schema);
// Streams the answer: Text_delta, Tool_call_start and Tool_call_delta chunks
// reach `on_chunk` on the calling thread, in order; usage and stop reason come
// back in the result. `stream_config` is not used. A chunk callback that
// throws anything but Cancelled or Stream_cancelled is logged and the stream
// goes on (that chunk is not counted). An error event fails with
// External_failure and the server's message; a stream that ends before the
// answer finished with External_failure "stream ended before completion".
Result<Types::stream_complete> stream(const t& provider, const Types::model_config& model,
                                      const std::vector<Types::tool_descriptor>& tools,
                                      const Types::conversation& conversation,
                                      const Types::stream_config& stream_config,
                                      const Engine::chunk_callback& on_chunk);
// Always Embedding_unsupported; sends nothing.
Result<std::vector<std::vector<double>>> embed(const t& provider, const std::vector<std::string>& texts);
// Nothing to release.
void close(const t& provider);

// An llm_service over the provider: complete, stream, close and
// complete_structured; the other operations absent.
Engine::llm_service service(std::shared_ptr<t> provider);

}  // namespace vey::Anthropic_provider
