#include "core/engine/webhook.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/engine/exception_text.hpp"
#include "platform/digest.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "net/http_common.hpp"
#include "net/http_timeout.hpp"

namespace vey::Webhook {

namespace {

using Approval::approval_outcome;

// Room for the status line, the headers and the chunk framing of an answer
// whose body is at the limit; reading stops past it.
constexpr std::size_t kMaxAnswerBytes = 2 * kMaxAnswerBody + 65536;

struct Target {
  std::string host;
  int port = 80;
  bool https = false;
  std::string path;  // request target: path and query, "/" at least
};

approval_outcome rejected(std::string reason) { return approval_outcome::Rejected{std::move(reason)}; }

approval_outcome error_outcome(std::string_view why) { return rejected(fmt::format("webhook error: {}", why)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = http_common::ascii_lower(c);
  return out;
}

std::optional<int> port_of(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// Splits an http or https URL. User information in the authority is dropped:
// it is never sent.
std::expected<Target, std::string> parse_url(std::string_view url) {
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid URL: {}", url)); };
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return invalid();
  Target t;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme == "https") {
    t.https = true;
    t.port = 443;
  } else if (scheme != "http") {
    return invalid();
  }
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid();
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return invalid();
  if (!port.empty()) {
    auto p = port_of(port);
    if (!p) return invalid();
    t.port = *p;
  }
  t.host = std::string(host);
  t.path = path.empty() ? "/" : path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Whether the last transfer coding of the answer is chunked.
bool is_chunked(std::string_view headers) {
  bool chunked = false;
  while (!headers.empty()) {
    auto nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !http_common::iequals(trim(line.substr(0, colon)), "Transfer-Encoding"))
      continue;
    std::string_view codings = line.substr(colon + 1);
    std::string_view last = trim(codings.substr(codings.rfind(',') == std::string_view::npos ? 0 : codings.rfind(',') + 1));
    chunked = http_common::iequals(last, "chunked");
  }
  return chunked;
}

// The body as the service meant it: de-chunked when needed, within the limit.
std::expected<std::string, std::string> answer_body(const Http_timeout::response& answer) {
  if (is_chunked(answer.headers)) return dechunk(answer.body, kMaxAnswerBody);
  if (answer.body.size() > kMaxAnswerBody)
    return std::unexpected(fmt::format("answer body exceeds {} bytes", kMaxAnswerBody));
  return answer.body;
}

approval_outcome outcome_of_answer(const Http_timeout::response& answer) {
  if (answer.status != 200) return rejected(fmt::format("webhook returned HTTP {}", answer.status));
  auto body = answer_body(answer);
  if (!body) return error_outcome(body.error());
  auto json = Json::parse(*body);
  if (!json) {
    Log::warn("[webhook] non-JSON 200 response");
    return approval_outcome::Timeout{};
  }
  auto outcome = Approval::outcome_of_json(*json);
  if (!outcome) {
    Log::warn(fmt::format("[webhook] invalid outcome JSON: {}", outcome.error()));
    return approval_outcome::Timeout{};
  }
  return std::move(*outcome);
}

approval_outcome exchange(const std::string& url, const std::string& secret, double timeout,
                          const Engine::approval_request& request) {
  auto body = request_body(request);
  if (!body) return error_outcome(body.error());
  auto target = parse_url(url);
  if (!target) return error_outcome(target.error());
  // Http_timeout has no TLS: refuse before connecting anywhere.
  if (target->https) return error_outcome("https is not supported (plain HTTP only)");
  const Http_timeout::header_list headers = {
      {"Content-Type", "application/json"},
      {"X-VEY-Signature", "sha256=" + hmac_sha256_hex(secret, *body)},
      {"Content-Length", std::to_string(body->size())},
  };
  auto answer = Http_timeout::request_with_timeout(timeout, target->host, target->port, false, "POST", target->path,
                                                   headers, *body, kMaxAnswerBytes);
  if (!answer) {
    switch (answer.error().kind) {
      case Http_timeout::failure::Kind::Timed_out: return approval_outcome::Timeout{};
      case Http_timeout::failure::Kind::Io: return rejected("webhook I/O error: " + answer.error().message);
      case Http_timeout::failure::Kind::Failure: return error_outcome(answer.error().message);
    }
  }
  return outcome_of_answer(*answer);
}

}  // namespace

std::string hmac_sha256_hex(std::string_view secret, std::string_view message) {
  return Digest::hmac_sha256_hex(secret, message);
}

std::expected<std::string, std::string> request_body(const Engine::approval_request& request) {
  return Json::object({{"agent_id", request.agent_id},
                       {"tool_name", request.tool_name},
                       {"tool_input", request.tool_input},
                       {"pending_action", request.pending_action}})
      .write();
}

std::expected<std::string, std::string> dechunk(std::string_view body, std::size_t max_bytes) {
  const auto malformed = [] { return std::unexpected(std::string("malformed chunked answer body")); };
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return malformed();
    std::string_view size_text = trim(body.substr(pos, nl - pos));
    size_text = trim(size_text.substr(0, size_text.find(';')));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc{} || end != size_text.data() + size_text.size()) return malformed();
    pos = nl + 1;
    if (size == 0) return out;  // trailers, if any, are not read
    if (size > max_bytes - out.size())
      return std::unexpected(fmt::format("answer body exceeds {} bytes", max_bytes));
    if (size > body.size() - pos) return malformed();
    out.append(body.substr(pos, size));
    pos += size;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return malformed();
    }
  }
}

approval_outcome send_webhook_approval(const std::string& url, const std::string& secret, double timeout,
                                       const Engine::approval_request& request) {
  try {
    return exchange(url, secret, timeout, request);
  } catch (...) {
    rethrow_if_control();
    return error_outcome(exception_text(std::current_exception()));
  }
}

}  // namespace vey::Webhook
