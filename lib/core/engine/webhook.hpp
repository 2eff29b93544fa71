// Webhook approvals: a tool approval asked of an outside service by one
// signed HTTP POST, answered with an approval outcome.
//
// The exchange, on the wire:
//   POST <url target> HTTP/1.1, plain HTTP only (through Http_timeout);
//   headers "Content-Type: application/json", "X-VEY-Signature: sha256=<hex>"
//   and exactly one "Content-Length"; Http_timeout adds "Host" and
//   "Connection: close";
//   body: the compact JSON {"agent_id", "tool_name", "tool_input",
//   "pending_action"} of the request, members in this order;
//   signature: HMAC-SHA256 keyed with the secret over exactly those bytes.
// The answer's body (de-chunked when sent chunked) is read up to
// kMaxAnswerBody bytes; only status 200 carries an outcome, as the JSON form
// of Approval::outcome_of_json.
//
// Any thread may call these functions; a send blocks the calling thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/engine/agent_config.hpp"
#include "core/engine/approval.hpp"

namespace vey::Webhook {

// Largest answer body accepted, in bytes (after de-chunking).
inline constexpr std::size_t kMaxAnswerBody = 1048576;

// 64 lower-case hexadecimal digits of HMAC-SHA256 keyed with `secret` (its
// bytes as they are; the empty key too) over `message`.
std::string hmac_sha256_hex(std::string_view secret, std::string_view message);

// The compact JSON body posted for `request`; fails with the writer's error
// when the tool input or pending action holds a non-finite number.
std::expected<std::string, std::string> request_body(const Engine::approval_request& request);

// Asks the service at `url` (http://host[:port][/path][?query]) for an
// outcome, waiting at most `timeout` seconds. Never fails: the outcome read
// from a 200 answer; Timeout when no answer comes in time, and, after a
// warning, for a 200 answer that is not JSON ("[webhook] non-JSON 200
// response") or no outcome ("[webhook] invalid outcome JSON: <why>");
// Rejected "webhook returned HTTP <status>" for any other status; Rejected
// "webhook I/O error: <why>" when the connection fails; Rejected "webhook
// error: <why>" otherwise (an https or malformed URL, refused at once; an
// answer over the limit; no HTTP clock installed). Throws only Cancelled,
// when the calling thread's stop token asks to stop.
Approval::approval_outcome send_webhook_approval(const std::string& url, const std::string& secret, double timeout,
                                                 const Engine::approval_request& request);

}  // namespace vey::Webhook
