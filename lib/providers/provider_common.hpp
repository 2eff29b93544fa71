// What the network providers share: one POST through Http_client with its
// failures turned into error categories, and small readers of JSON answers.
// Internal to lib/providers. Pure functions and blocking requests; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "platform/fiber.hpp"
#include "platform/json.hpp"
#include "providers/http_client.hpp"
#include "platform/text.hpp"

namespace vey::Provider_common {

// Http_rate_limited -> Rate_limited, Http_timed_out -> Timeout, Http_bad_request
// -> Invalid_input, Http_auth_error -> Permission_denied, Http_server_error ->
// External_failure, each with its text.
Types::error_category error_of_http(const Http_client::http_error& error);

// A failed exchange: a status outside 200-299 through map_http_status, a
// timeout as Timeout, a network error as External_failure `network_text`, any
// other failure as Invalid_input with its text.
Types::error_category error_of_failure(const Http_client::Http_failure& failure, std::string_view network_text);

// What a request needs: where it goes and what it says.
struct Request {
  std::string_view base_url;       // parsed with Http_client::parse_url
  std::string_view relative_path;  // appended to the URL's base path
  const Http_client::header_list& headers;
  std::string_view body;
  std::string_view network_text;   // the External_failure text of a network error
};

// Sends one plain request. Status 200: the body read as JSON (a body that is
// not JSON is Internal with the reader's text). Another status: error_of_http
// of map_http_status(status, decoded body). Failures: error_of_failure. A
// base URL or response that cannot be taken apart: Invalid_input with the
// parse failure. Throws Cancelled on a stop request.
Result<Json> post_json(const Request& request);

// What a reader of an event stream gathers, and the outcome it makes: the
// server's error message when an error event came, else "stream ended before
// completion" unless the answer finished, else the summary.
struct Stream_tally {
  Types::usage_stats usage{};
  Types::finish_reason finish = Types::finish_reason::Stop;
  std::int64_t chunks = 0;  // chunks whose callback returned
  bool completed = false;   // the answer's end was seen
  std::optional<std::string> error;
  Result<Types::stream_complete> result() const;
};

using Stream_reader = std::function<Result<Types::stream_complete>(Http_client::Line_reader&)>;

// Sends one streamed request and, when the status is 200-299, reads its body
// with `read`. Failures as post_json; a failure of the exchange (an idle
// timeout included, even after `read` returned) wins over what the reader
// made of the body. A body over Http_client::kMaxBody bytes (line ends
// counted) ends the lines there and is Invalid_input
// body_too_large_message(), as a whole body would be. A stop request bound
// with Stream_stop throws Stream_cancelled at the next line received, or when
// the exchange fails. Exceptions of `read` propagate.
Result<Types::stream_complete> post_event_stream(const Request& request, const Stream_reader& read);

// The compact text of a request body; a value that JSON cannot hold (a
// non-finite number) is Invalid_input with the writer's text.
Result<std::string> body_text(const Json& body);

// An llm_service whose operations call a provider module's functions on
// `provider` (shared by the closures); complete_structured only when given.
template <class P>
Engine::llm_service service_over(
    std::shared_ptr<P> provider,
    Result<Types::llm_response> (*complete)(const P&, const Types::model_config&,
                                            const std::vector<Types::tool_descriptor>&, const Types::conversation&),
    Result<Types::stream_complete> (*stream)(const P&, const Types::model_config&,
                                             const std::vector<Types::tool_descriptor>&, const Types::conversation&,
                                             const Types::stream_config&, const Engine::chunk_callback&),
    void (*close)(const P&),
    Result<Types::llm_response> (*structured)(const P&, const Types::model_config&,
                                              const std::vector<Types::tool_descriptor>&,
                                              const Types::conversation&, const Json&)) {
  Engine::llm_service out;
  out.complete = [provider, complete](const auto& model, const auto& tools, const auto& conversation) {
    return complete(*provider, model, tools, conversation);
  };
  out.stream = [provider, stream](const auto& model, const auto& tools, const auto& conversation,
                                  const auto& config, const auto& on_chunk) {
    return stream(*provider, model, tools, conversation, config, on_chunk);
  };
  out.close = [provider, close] { close(*provider); };
  if (structured) {
    out.complete_structured = [provider, structured](const auto& model, const auto& tools, const auto& conversation,
                                                     const Json& schema) {
      return structured(*provider, model, tools, conversation, schema);
    };
  }
  return out;
}

// Runs an operation that answers a Result; an exception escaping it becomes
// Internal with its description, except Cancelled and Stream_cancelled, which
// pass through.
template <class F>
auto guarded(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    return std::unexpected(Types::error_category::Internal{Text::current_exception_text()});
  }
}

// At most the first `n` bytes of `s`.
std::string_view prefix(std::string_view s, std::size_t n);

// Readers that never fail: null when `json` is not an object or lacks the key
// (the first member of that name), or when the member has another kind.
const Json* member(const Json& json, std::string_view key);
const Json* member(const Json* json, std::string_view key);
const std::string* string_member(const Json* json, std::string_view key);
std::optional<std::int64_t> int_member(const Json* json, std::string_view key);

}  // namespace vey::Provider_common
