/*
 * Fetches pages over HTTP and shapes the answers into tool results. The handlers take the fetching
 * function as a parameter, so http_get and no_network_get are interchangeable: each yields an
 * http_answer or an error text. A handler reads and clamps its input, refuses an empty address or
 * query before any request, and only then calls get. http_get lets validate_url split the address
 * and builds host, port and target from the parts. Length limits count bytes, not characters.
 */
#include "tools/web_tools.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "net/http_timeout.hpp"
#include "tools/text_bytes.hpp"
#include "tools/tool_input.hpp"
#include "tools/utility_tools.hpp"
#include "tools/web_html.hpp"

namespace vey::Builtin_tools {
namespace {

using H = Types::handler_result;
using E = Types::error_category;

H failure(E category, std::string message, bool retryable) {
  return H::Error{std::move(category), std::move(message), retryable, {}};
}

H request_failure(const std::string& text) { return failure(E::External_failure{text}, text, true); }

std::expected<url, std::string> invalid(std::string_view why) {
  return std::unexpected(fmt::format("Invalid URL: {}", why));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme before the first ":", when that text is one (a letter, then
// letters, digits, "+", "-", ".").
std::optional<std::string_view> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  // A colon at 0 leaves no scheme. "localhost:80" does pass, with the scheme "localhost", and
  // validate_url then refuses it as unsupported.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon))
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  return text.substr(0, colon);
}

// Registered names: unreserved, percent-encoded and sub-delimiter bytes.
bool is_host_byte(char c) {
  // ":" is not in the set, which is why an IPv6 address without brackets is refused as a bad host.
  return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_ipv6_byte(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

std::expected<void, std::string> read_authority(std::string_view authority, url& out) {
  // User name and password are dropped and take no part in the request. The last "@" counts, so
  // one inside the password does not end up in the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" close is 4, the host is "::1" without brackets and port_text is "8080".
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("Invalid URL: unclosed [ in the host"));
    out.host = authority.substr(1, close - 1);
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), is_ipv6_byte))
      return std::unexpected(std::string("Invalid URL: bad IPv6 host"));
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::unexpected(std::string("Invalid URL: bad host"));
    has_port = !rest.empty();
    if (has_port) port_text = rest.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    has_port = colon != std::string_view::npos;
    out.host = authority.substr(0, has_port ? colon : authority.size());
    if (has_port) port_text = authority.substr(colon + 1);
    if (!std::all_of(out.host.begin(), out.host.end(), is_host_byte))
      return std::unexpected(std::string("Invalid URL: bad host"));
  }
  // A bare colon, as in "host:", is accepted and leaves out.port unset, so http_get takes the
  // default of the scheme.
  if (has_port && !port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first foreign byte, so comparing end catches "80x"; a number too big
    // for int sets ec.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || !is_digit(port_text[0]) || port < 1 ||
        port > 65535)
      return std::unexpected(fmt::format("Invalid URL: bad port {}", port_text));
    out.port = port;
  }
  return {};
}

// Fixes the type to 64 bits; std::clamp alone could not deduce one type from an int64 value and
// int limits.
std::int64_t clamp(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }

}  // namespace

std::expected<url, std::string> validate_url(std::string_view text) {
  auto scheme = scheme_of(text);
  if (!scheme) return std::unexpected(std::string("URL must include a scheme (http:// or https://)"));
  if (*scheme != "http" && *scheme != "https")
    return std::unexpected(fmt::format("Unsupported URL scheme: {}. Only http and https are allowed.", *scheme));
  // Path and query go into the request target as they stand, so a blank or line break would split
  // the request line. c is unsigned because bytes from 0x80 up could otherwise be negative and be
  // refused here.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return invalid("control characters and blanks are not allowed");
  url out;
  out.scheme = std::string(*scheme);
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return invalid("expected \"//\" after the scheme");
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  if (auto ok = read_authority(rest.substr(0, authority_end), out); !ok) return std::unexpected(ok.error());
  // substr throws when given npos, hence the separate case for an address that ends with its
  // authority.
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // Done before the search for "?", since a fragment may contain one: "/p#a?b" has no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto question = rest.find('?');
  out.path = rest.substr(0, question);
  if (question != std::string_view::npos) out.query = std::string(rest.substr(question + 1));
  return out;
}

std::expected<http_answer, std::string> http_get(std::string_view text) {
  auto parsed = validate_url(text);
  if (!parsed) return std::unexpected(parsed.error());
  const bool secure = parsed->scheme == "https";
  // An IPv6 address keeps its brackets in the Host header.
  const std::string host = parsed->host.empty()                              ? "localhost"
                           : parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]"
                                                                         : parsed->host;
  const int port = parsed->port.value_or(secure ? 443 : 80);
  std::string target = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) target += "?" + *parsed->query;
  const Http_timeout::header_list headers = {{"user-agent", std::string(kUserAgent)}};
  auto answer = Http_timeout::get_with_timeout(kRequestDeadline, host, port, secure, target, headers);
  if (!answer) return std::unexpected("HTTP request failed: " + answer.error().message);
  // Any status counts as an answer here, 404 included; judging it is left to the handlers.
  return http_answer{answer->status, std::move(answer->body)};
}

std::expected<http_answer, std::string> no_network_get(std::string_view) {
  return std::unexpected(std::string("HTTP request failed: network access is not enabled"));
}

H fetch_url(const http_get_fn& get, const Json& input) {
  const std::string address = Input::string_or(input, "url", "");
  // Clamped before the cast, so a negative max_length becomes 100 instead of a huge size.
  const auto limit = static_cast<std::size_t>(clamp(Input::int_or(input, "max_length", 50000), 100, 500000));
  if (address.empty()) return failure(E::Invalid_input{"Missing url parameter"}, "Missing url", false);
  auto answer = get(address);
  if (!answer) return request_failure(answer.error());
  // Compares the whole body, not the cut text, which may be shorter than the limit: at limit 100,
  // a two-byte character in bytes 99 and 100, counted from 0, leaves 99 bytes, and content_length
  // says 99.
  const bool truncated = answer->body.size() > limit;
  const std::string content(Text_bytes::cut_at_char_boundary(answer->body, limit));
  return H::Success{Json::object({{"url", Json(address)},
                                  {"status", Json(answer->status)},
                                  {"content", Json(content)},
                                  {"content_length", Json(static_cast<std::int64_t>(content.size()))},
                                  {"truncated", Json(truncated)}})};
}

H read_webpage(const http_get_fn& get, const Json& input) {
  const std::string address = Input::string_or(input, "url", "");
  const auto limit = static_cast<std::size_t>(clamp(Input::int_or(input, "max_length", 10000), 100, 500000));
  if (address.empty()) return failure(E::Invalid_input{"Missing url parameter"}, "Missing url", false);
  auto answer = get(address);
  if (!answer) return request_failure(answer.error());
  const int status = answer->status;
  // Unlike in fetch_url, a status outside 200 to 299 is a failure, found before any parsing. 503
  // and 429 are marked retryable, 404 is not.
  if (status < 200 || status >= 300)
    return failure(E::External_failure{fmt::format("HTTP {}", status)},
                   fmt::format("HTTP {} fetching {}", status, address), status >= 500 || status == 429);
  auto page = Web_html::page_of(answer->body);
  if (!page) return failure(E::External_failure{page.error()}, page.error(), false);
  // The limit applies to the extracted text, not to the HTML, so a large page with little text is
  // not truncated.
  const bool truncated = page->text.size() > limit;
  const std::string text(Text_bytes::cut_at_char_boundary(page->text, limit));
  return H::Success{Json::object({{"url", Json(address)},
                                  {"title", Json(page->title)},
                                  {"text", Json(text)},
                                  {"text_length", Json(static_cast<std::int64_t>(text.size()))},
                                  {"truncated", Json(truncated)}})};
}

H web_search(const http_get_fn& get, std::string_view search_page, const Json& input) {
  const std::string query = Input::string_or(input, "query", "");
  const auto most = static_cast<std::size_t>(clamp(Input::int_or(input, "max_results", 5), 1, 20));
  if (query.empty()) return failure(E::Invalid_input{"Missing query parameter"}, "Missing query", false);
  // The encoded query is appended directly, so search_page must end where its value begins.
  // Encoding keeps "a&b" one value, as "a%26b".
  auto answer = get(std::string(search_page) + percent_encode(query));
  if (!answer) return request_failure(answer.error());
  auto found = Web_html::search_results_of(answer->body);
  if (!found) return failure(E::External_failure{found.error()}, found.error(), false);
  Json results = Json::array();
  for (std::size_t i = 0; i < found->size() && i < most; ++i) {
    const auto& r = (*found)[i];
    results.push_back(Json::object({{"title", Json(r.title)}, {"url", Json(r.url)}, {"snippet", Json(r.snippet)}}));
  }
  // Taken before results is moved from below, after which its size could not be relied on.
  const auto count = static_cast<std::int64_t>(results.size());
  return H::Success{Json::object({{"query", Json(query)}, {"results", std::move(results)}, {"result_count", Json(count)}})};
}

}  // namespace vey::Builtin_tools
