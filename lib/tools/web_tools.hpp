// The web tools: fetch_url, read_webpage and web_search, over one request
// function.
//
// Each handler has the shape of a tool handler (bound to a request function
// by the table) and ignores the token; an input key that is absent or null
// takes its default, a key of another JSON type (or an input that is not an
// object) throws std::invalid_argument. Any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/tools.hpp"
#include "platform/json.hpp"

namespace vey::Builtin_tools {

inline constexpr std::string_view kUserAgent = "V-E-Y/0.1 (native agent runtime)";
// The search page; the percent-encoded query follows it.
inline constexpr std::string_view kSearchPage = "https://lite.duckduckgo.com/lite?q=";
// The deadline of one request, in seconds.
inline constexpr double kRequestDeadline = 15.0;

// A URL as the web tools request it.
struct url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets; empty when the URL names none
  std::optional<int> port;
  std::string path;                  // as written, possibly empty
  std::optional<std::string> query;  // after "?", without the fragment
};

// Parses an absolute http or https URL strictly. Errors: "URL must include a
// scheme (http:// or https://)"; "Unsupported URL scheme: <scheme>. Only
// http and https are allowed."; "Invalid URL: <why>" for a control byte or
// blank anywhere, a missing "//" authority, a bad host or port.
std::expected<url, std::string> validate_url(std::string_view text);

struct http_answer {
  int status = 0;
  std::string body;
};
// What the web tools call to GET a URL: the answer or an error text.
using http_get_fn = std::function<std::expected<http_answer, std::string>(std::string_view url)>;

// GET of a checked URL with the user agent kUserAgent and a deadline of
// kRequestDeadline seconds, over verifying TLS for https (host "localhost"
// when the URL names none; port 443 for https, else 80, unless given; target
// the path, "/" when empty, then "?" and the query). A chunked body is
// de-chunked. Errors: validate_url's text, or "HTTP request failed: " and the
// failure's text. Blocks the calling thread; cancellable through its stop token.
std::expected<http_answer, std::string> http_get(std::string_view url);
// The request function of a table without network access: always the error
// "HTTP request failed: network access is not enabled".
std::expected<http_answer, std::string> no_network_get(std::string_view url);

// "url", "max_length" (default 50000, clamped to 100..500000). Success
// {"url", "status", "content" (the body cut to max_length bytes at a
// character boundary), "content_length" (its bytes), "truncated"}, whatever
// the status. Errors: Invalid_input "Missing url parameter" / "Missing url";
// a request failure t as retryable External_failure t / t.
Types::handler_result fetch_url(const http_get_fn& get, const Json& input);
// "url", "max_length" (default 10000, clamped to 100..500000). Success
// {"url", "title", "text", "text_length", "truncated"}: the page's title and
// its text nodes (script, style and noscript removed), trimmed, the empty
// ones dropped, joined with blanks and cut at a character boundary. Errors as
// fetch_url's, and External_failure "HTTP <status>" / "HTTP <status>
// fetching <url>" outside 200..299 (retryable for 429 and 500 up).
Types::handler_result read_webpage(const http_get_fn& get, const Json& input);
// "query", "max_results" (default 5, clamped to 1..20). Requests
// `search_page` followed by the percent-encoded query and pairs the page's
// "a.result-link" links with its "td.result-snippet" cells. Success
// {"query", "results": [{"title", "url", "snippet"}], "result_count"}.
// Errors: Invalid_input "Missing query parameter" / "Missing query"; request
// failures as fetch_url's.
Types::handler_result web_search(const http_get_fn& get, std::string_view search_page, const Json& input);

}  // namespace vey::Builtin_tools
