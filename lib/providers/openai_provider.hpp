// Any chat-completions service (the OpenAI API, Ollama servers, custom
// endpoints) as a model service and an embedding service: request bodies,
// strict structured-output schemas, answers, the event stream, embeddings and
// the mapping of every failure to an error category.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/chat.hpp"
#include "core/types/config.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"
#include "providers/http_client.hpp"

namespace vey::Openai_provider {

inline constexpr std::string_view kDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-3-small";

// The provider: the settings of one OpenAI-compatible service.
struct t {
  std::string api_key;   // never empty; the bearer token
  std::string base_url;  // including the API's version path, used as given
  std::optional<std::string> organization;
  std::string embedding_model;
  std::optional<std::string> prompt_cache_key;
  // Set by set_network; requests fail with Internal until then.
  std::atomic<bool> net{false};
};

// Invalid_input "OpenAI provider requires Openai configuration" for another
// kind of entry, "api_key must not be empty" for an empty key; otherwise a
// provider with the configured settings (kDefaultBaseUrl and
// kDefaultEmbeddingModel when absent) and no network.
Result<std::shared_ptr<t>> create(const Types::llm_provider_config& config);

// Lets the provider send requests. May be called at any time, again too.
void set_network(t& provider);

// --- Requests ----------------------------------------------------------------

// A schema made fit for strict structured output: every "const" becomes a
// one-element "enum" (first key), then every object schema ("type": "object")
// gets "properties", "required" listing every property, and
// "additionalProperties": false, in that key order before its other keys.
// Also gives notes on what was changed, in a fixed order. Never fails; a
// schema that is neither object nor array comes back unchanged.
std::pair<Json, std::vector<std::string>> normalize_for_openai_strict(const Json& schema);
// "system", "user", "assistant", "tool".
std::string_view role_to_string(Types::message_role role);
// {"name"?, "tool_call_id"?, "tool_calls"?, "content"? (the message text when
// not empty), "role"}. Fails only when a tool call's arguments hold a value
// JSON cannot write (a non-finite number): Invalid_input.
Result<Json> build_message_json(const Types::message& message);
// {"type":"function","function":{"name","description","parameters"}}.
Json tool_descriptor_to_json(const Types::tool_descriptor& tool);
// The request body, one line of compact JSON. A schema is normalised (notes
// logged as a warning) and asked for as "response_format"; `stream` asks for
// an event stream with usage. Fails only on a value JSON cannot hold (a
// non-finite number): Invalid_input.
Result<std::string> build_request_body(const Types::model_config& model,
                                       const std::vector<Types::tool_descriptor>& tools,
                                       const Types::conversation& conversation, bool stream = false,
                                       const std::optional<Json>& schema = std::nullopt,
                                       const std::optional<std::string>& prompt_cache_key = std::nullopt);
// "OpenAI-Organization" when there is an organization, then "Authorization".
Http_client::header_list build_auth_headers(const t& provider);

// --- Answers -----------------------------------------------------------------

Types::error_category http_error_to_error_category(const Http_client::http_error& error);
// "length" -> Max_tokens, "tool_calls" -> Tool_calls, "content_filter" ->
// Content_filter, anything else -> Stop.
Types::finish_reason parse_finish_reason(std::string_view reason);
// prompt, completion and total counts (JSON integers, required) and
// prompt_tokens_details.cached_tokens (0 when absent); an error text when a
// required count is missing or not an integer.
std::expected<Types::usage_stats, std::string> parse_usage(const Json& usage);
// One tool call per element; an error text when any element lacks its id,
// name or arguments text. Arguments text that is not JSON gives null
// arguments.
std::expected<std::vector<Types::tool_call>, std::string> parse_tool_calls(const Json& calls);
// A whole answer from its first choice. External_failure "No choices in OpenAI
// response" for an empty "choices"; Internal for a malformed answer.
Result<Types::llm_response> parse_llm_response(const Json& answer);

// What one stream chunk carries.
struct stream_delta {
  std::optional<Types::llm_response_chunk> text;
  std::optional<Types::llm_response_chunk> reasoning;
  std::vector<Types::llm_response_chunk> tool_chunks;  // starts and deltas, in order
  std::optional<Types::finish_reason> finish;
  std::optional<Types::usage_stats> usage;
};
// Tool-call index (in decimal) to the id announced for it.
using id_table = std::unordered_map<std::string, std::string>;
// Reads one chunk; parts it cannot read are left out with a logged warning.
// Every element of the delta's "tool_calls" is read; an element's id, when
// given, is remembered in `ids` (when given) under its index, and later
// elements without an id take the remembered one (the decimal index when none
// was announced). An error text only when the first choice is not an object.
std::expected<stream_delta, std::string> parse_stream_delta(id_table* ids, const Json& chunk);
// Reads one event stream to its end or "[DONE]" (or an error payload),
// passing chunks to `on_chunk`; the body of `stream` once the response head
// has arrived.
Result<Types::stream_complete> read_stream(Http_client::Line_reader& lines, const Engine::chunk_callback& on_chunk);
// The vectors of an embeddings answer sorted by "index"; External_failure for
// an error answer or malformed entries, Internal for an answer without "data"
// and without an "error" object.
Result<std::vector<std::vector<double>>> parse_embeddings_response(const Json& answer);

// --- Operations ----------------------------------------------------------------

Result<Types::llm_response> complete(const t& provider, const Types::model_config& model,
                                     const std::vector<Types::tool_descriptor>& tools,
                                     const Types::conversation& conversation);
// As complete, asking for an answer that follows `schema` (not checked here).
Result<Types::llm_response> complete_structured(const t& provider, const Types::model_config& model,
                                                const std::vector<Types::tool_descriptor>& tools,
                                                const Types::conversation& conversation, const Json& schema);
// Streams the answer: Text_delta, Reasoning_delta, Tool_call_start and
// Tool_call_delta chunks reach `on_chunk` on the calling thread, in order;
// usage and finish reason come back in the result. `stream_config` is not
// used. A chunk that cannot be read, or whose callback throws anything but
// Cancelled or Stream_cancelled, is logged and skipped with the rest of its
// line. An error payload fails with External_failure and the server's
// message; a stream that ends before the answer finished with
// External_failure "stream ended before completion".
Result<Types::stream_complete> stream(const t& provider, const Types::model_config& model,
                                      const std::vector<Types::tool_descriptor>& tools,
                                      const Types::conversation& conversation,
                                      const Types::stream_config& stream_config,
                                      const Engine::chunk_callback& on_chunk);
// One vector per text, in input order, from the provider's embedding model.
Result<std::vector<std::vector<double>>> embed(const t& provider, const std::vector<std::string>& texts);
// Nothing to release.
void close(const t& provider);

// An llm_service over the provider: complete, stream and close, and
// complete_structured when `structured`; the other operations absent.
Engine::llm_service service(std::shared_ptr<t> provider, bool structured);
// An embed_service over the provider.
Engine::embed_service embedding_service(std::shared_ptr<t> provider);

}  // namespace vey::Openai_provider
