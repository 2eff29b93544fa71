/*
 * Asks an HTTP service to decide on a pending tool call and turns whatever happens into an
 * approval outcome. The request is written as JSON, signed and posted under a time limit, and the
 * answer is then read as an outcome. Timeout stands for no usable decision: no answer in time, or
 * a 200 answer whose body is not a valid outcome. Other failures become Rejected with a reason,
 * including exceptions that are not control ones.
 */
#include "core/engine/webhook.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "platform/digest.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "net/http_timeout.hpp"
#include "net/url.hpp"

namespace vey::Webhook {

namespace {

using Approval::approval_outcome;

// Room for the status line, the headers and the chunk framing of an answer
// whose body is at the limit; reading stops past it.
constexpr std::size_t kMaxAnswerBytes = 2 * kMaxAnswerBody + 65536;

approval_outcome rejected(std::string reason) { return approval_outcome::Rejected{std::move(reason)}; }

approval_outcome error_outcome(std::string_view why) { return rejected(fmt::format("webhook error: {}", why)); }

// The body as the service meant it: de-chunked when needed, within the limit.
std::expected<std::string, std::string> answer_body(const Http_timeout::response& answer) {
  if (Http_timeout::is_chunked(answer.headers)) return Http_timeout::dechunk(answer.body, kMaxAnswerBody);
  if (answer.body.size() > kMaxAnswerBody)
    return std::unexpected(fmt::format("answer body exceeds {} bytes", kMaxAnswerBody));
  return answer.body;
}

approval_outcome outcome_of_answer(const Http_timeout::response& answer) {
  // Only status 200 can carry a decision. Any other, even 204, is a rejection, and its body is not
  // looked at.
  if (answer.status != 200) return rejected(fmt::format("webhook returned HTTP {}", answer.status));
  auto body = answer_body(answer);
  if (!body) return error_outcome(body.error());
  auto json = Json::parse(*body);
  if (!json) {
    Log::warn("[webhook] non-JSON 200 response");
    // The service did answer, but without a decision that can be read, so the caller sees the same
    // outcome as for silence.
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
  // The body is written once, and these same bytes are signed, measured for Content-Length and
  // sent. Writing it a second time for sending would risk a signature that does not match.
  auto body = request_body(request);
  if (!body) return error_outcome(body.error());
  auto target = Url::parse(url);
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
    // Every kind must return from this switch, because the code after it reads the answer, which
    // does not exist here. A new failure kind needs its own case.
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

// The tool input goes in as a nested JSON value, not as quoted text. A failure here ends the
// exchange before the URL is parsed.
std::expected<std::string, std::string> request_body(const Engine::approval_request& request) {
  return Json::object({{"agent_id", request.agent_id},
                       {"tool_name", request.tool_name},
                       {"tool_input", request.tool_input},
                       {"pending_action", request.pending_action}})
      .write();
}

approval_outcome send_webhook_approval(const std::string& url, const std::string& secret, double timeout,
                                       const Engine::approval_request& request) {
  try {
    return exchange(url, secret, timeout, request);
  } catch (...) {
    // This must come before the conversion below, which would otherwise turn a control exception
    // into an ordinary rejection. Both calls work on the exception being handled and so belong
    // inside the catch block.
    rethrow_if_control();
    return error_outcome(Text::current_exception_text());
  }
}

}  // namespace vey::Webhook
