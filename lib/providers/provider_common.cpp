/*
 * Sends a provider's POST and turns the ways it can fail into error categories. Both senders first
 * let target_of parse the URL and write the request text, then hand the two to Http_client.
 * post_json takes a complete response apart and parses it, while post_event_stream lends the open
 * body to a reader callback through Counted_lines, which limits its size and looks for a stop
 * request. No state is kept between calls. The small JSON readers at the end answer null or
 * nullopt instead of failing.
 */
#include "providers/provider_common.hpp"

#include <exception>

#include "core/engine/stream_stop.hpp"

namespace vey::Provider_common {
namespace {

using Types::error_category;

struct Target {
  Http_client::parsed_url url;
  std::string text;
};

Result<Target> target_of(const Request& request) {
  auto url = Http_client::parse_url(request.base_url);
  if (!url) return std::unexpected(error_category::Invalid_input{url.error()});
  // The two parts are joined as they stand, with no slash added: "/v1" and "/chat/completions"
  // give "/v1/chat/completions".
  std::string path = url->base_path;
  path.append(request.relative_path);
  std::string text = Http_client::build_http_request(url->host, path, request.headers, request.body);
  return Target{std::move(*url), std::move(text)};
}

// The lines of a streamed body, counted against the limit of a whole body:
// past it the lines end, so that a server that never stops cannot grow the
// process without bound. A stop request of the host ends the reading at the
// next line, whatever the line holds.
class Counted_lines final : public Http_client::Line_reader {
 public:
  explicit Counted_lines(Http_client::Line_reader& lines) : lines_(lines) {}

  std::optional<std::string> next_line() override {
    // Once over the limit the reader stays ended; the underlying lines are not touched again.
    if (over_) return std::nullopt;
    auto line = lines_.next_line();
    if (!line) return line;
    // Checked after the read because the read may block: a stop that arrived meanwhile is noticed
    // before the line is handed on.
    Stream_stop::check();
    // The extra byte stands for the line end, so a 10-byte line counts 11 and a flood of empty
    // lines still reaches the limit.
    bytes_ += line->size() + 1;
    // A body of exactly kMaxBody bytes passes; the line that crosses the limit is dropped.
    if (bytes_ > Http_client::kMaxBody) {
      over_ = true;
      return std::nullopt;
    }
    return line;
  }

  // To the reader a cut body and a finished one both end in nullopt; this flag tells them apart.
  bool over() const { return over_; }

 private:
  Http_client::Line_reader& lines_;
  std::size_t bytes_ = 0;
  bool over_ = false;
};

}  // namespace

error_category error_of_http(const Http_client::http_error& error) {
  using enum Http_client::http_error_kind;
  switch (error.kind) {
    case Http_rate_limited: return error_category::Rate_limited{};
    case Http_timed_out: return error_category::Timeout{};
    case Http_bad_request: return error_category::Invalid_input{error.message};
    case Http_auth_error: return error_category::Permission_denied{error.message};
    // Shares the return below, which also covers a kind outside the enumeration.
    case Http_server_error: break;
  }
  return error_category::External_failure{error.message};
}

error_category error_of_failure(const Http_client::Http_failure& failure, std::string_view network_text) {
  using Kind = Http_client::Http_failure::Kind;
  switch (failure.kind) {
    // The same mapping post_json uses for its own status check, so a given status and text lead to
    // one category either way.
    case Kind::Status: return error_of_http(Http_client::map_http_status(failure.status, failure.message));
    case Kind::Timed_out: return error_category::Timeout{};
    case Kind::Network: return error_category::External_failure{std::string(network_text)};
    case Kind::Failure: break;
  }
  return error_category::Invalid_input{failure.message};
}

Result<Json> post_json(const Request& request) {
  auto target = target_of(request);
  if (!target) return std::unexpected(target.error());
  auto response = Http_client::do_request(target->url, target->text);
  if (!response) return std::unexpected(error_of_failure(response.error(), request.network_text));
  auto [head, raw_body] = Http_client::split_response(*response);
  auto status = Http_client::parse_status_line(head);
  if (!status) return std::unexpected(error_category::Invalid_input{status.error()});
  auto body = Http_client::decode_body(head, raw_body);
  if (!body) return std::unexpected(error_category::Invalid_input{body.error()});
  // Checked after decoding, so that the error carries the server's readable text. Any status but
  // 200 ends here, a 204 included.
  if (*status != 200) return std::unexpected(error_of_http(Http_client::map_http_status(*status, *body)));
  auto json = Json::parse(*body);
  if (!json) return std::unexpected(error_category::Internal{json.error()});
  return std::move(*json);
}

Result<Types::stream_complete> Stream_tally::result() const {
  // Tested first: a server error wins even when the answer's end was also seen.
  if (error) return std::unexpected(error_category::External_failure{*error});
  if (!completed) return std::unexpected(error_category::External_failure{"stream ended before completion"});
  return Types::stream_complete{usage, finish, chunks};
}

Result<Types::stream_complete> post_event_stream(const Request& request, const Stream_reader& read) {
  auto target = target_of(request);
  if (!target) return std::unexpected(target.error());
  // Filled inside the callback, since the lines can be read only while the exchange is running. It
  // stays empty if the exchange fails before a body arrives.
  std::optional<Result<Types::stream_complete>> outcome;
  bool over = false;
  auto sent = Http_client::do_request_streaming(
      target->url, target->text, [&](int, const std::string&, Http_client::Line_reader& lines) {
        Counted_lines counted(lines);
        outcome = read(counted);
        // Copied out because `counted` ends with the callback.
        over = counted.over();
      });
  if (!sent) {
    // A stop that met no line (a silent server) ends with the exchange.
    Stream_stop::check();
    return std::unexpected(error_of_failure(sent.error(), request.network_text));
  }
  // Must come before the outcome is used: a reader whose lines were cut short would report an
  // early end of the stream and hide the real cause.
  if (over) return std::unexpected(error_category::Invalid_input{Http_client::body_too_large_message()});
  return std::move(*outcome);
}

Result<std::string> body_text(const Json& body) {
  auto text = body.write();
  if (!text) return std::unexpected(error_category::Invalid_input{text.error()});
  return std::move(*text);
}

// A count beyond the length is clipped, and the result views the storage of `s`, which must
// outlive it.
std::string_view prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

const Json* member(const Json& json, std::string_view key) { return json.find(key); }

// Accepting null lets lookups be chained, as in member(member(json, "a"), "b"), with one check at
// the end.
const Json* member(const Json* json, std::string_view key) { return json ? json->find(key) : nullptr; }

// The pointer leads into `json` itself and is good only while that value lives unchanged.
const std::string* string_member(const Json* json, std::string_view key) {
  const Json* value = member(json, key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// A member holding 0 gives 0, which stays distinct from the nullopt of a missing one.
std::optional<std::int64_t> int_member(const Json* json, std::string_view key) {
  const Json* value = member(json, key);
  if (!value || !value->is_int()) return std::nullopt;
  return value->as_int();
}

}  // namespace vey::Provider_common
