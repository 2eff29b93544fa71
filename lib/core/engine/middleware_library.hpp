// Ready-made middleware values for an agent's middleware list: a deprecated
// timeout placeholder, removal of reasoning tags, retry of failed model
// calls, a sliding-window call limiter, a logger and a strict output check.
//
// No hook waits: a retry or a rate-limit answer is a retryable Error result
// that the agent loop acts on at once, its delay only reported in the
// metadata. Each constructor call makes its own state; agents given the same
// value share it. That state is guarded by a mutex, so the hooks may be
// called from several threads at once (parallel tool calls, overlapping
// runs).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/middleware.hpp"
#include "core/types/agent.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey {

namespace Timeout {
// "timeout": a before_tool hook that always answers none. Deprecated (the
// agent's tool_timeout bounds tool calls): the first call in the process
// reports the deprecation through Deprecation::warn_once. The argument is
// ignored.
Engine::middleware timeout_middleware(double seconds);
}  // namespace Timeout

namespace Think_tag_strip {
// "think_tag_strip": an after_llm hook that removes reasoning spans
// (Json_extract::strip_think_tags) from the answer's text; none when the
// answer has no text or nothing changes.
Engine::middleware create();
}  // namespace Think_tag_strip

namespace Retry {

// Delays in seconds.
struct config {
  std::int64_t max_attempts = 3;
  double base_delay = 2.0;
  double max_delay = 30.0;
  bool operator==(const config&) const = default;
};

// {3, 2.0, 30.0}.
inline constexpr config default_config{};

// {max_attempts 3; initial_delay 1.0; Exponential {2.0; 30.0}; retry on
// Timeout, Rate_limited, External_failure; no jitter}. `retry` does not use
// it.
extern const Types::retry_policy default_policy;

// {max_attempts; initial_delay = base_delay; Exponential {base_delay;
// max_delay}; retry on Timeout, Rate_limited, External_failure; no jitter}.
Types::retry_policy policy_of_config(const config& c);

// The delay before attempt n, seconds: Exponential min(max_delay, base^n),
// Fixed d, Linear min(max_delay, increment * n) (a NaN on either side gives
// NaN); with jitter j, times a uniform factor between 1 - j and 1 + j.
double compute_delay(const Types::retry_policy& policy, std::int64_t attempt);

// Whether any condition matches: Timeout, Rate_limited and External_failure
// their category, Any_retryable all three, Connection_error nothing.
bool is_retryable(const std::vector<Types::retryable_condition>& conditions, const Types::error_category& error);

// "retry": an on_error hook under `policy` (absent: policy_of_config(c)).
// Failed calls of one conversation (keyed by its messages) share a count:
// while it is below max_attempts and the error is retryable, the count grows
// by one and the answer is Error {the error; "Retrying (attempt n/max)...";
// retryable; [("attempt", n), ("delay", compute_delay(policy, n))]}.
// Otherwise the count is forgotten and the answer is none. A call that then
// succeeds leaves its count in the table.
Engine::middleware retry(const config& c = default_config, std::optional<Types::retry_policy> policy = std::nullopt);

}  // namespace Retry

namespace Rate_limit {

struct config {
  std::int64_t max_calls = 60;
  double window_seconds = 60.0;
  bool operator==(const config&) const = default;
};

// "rate_limit": a before_llm hook that counts the model calls of the last
// window_seconds (wall clock). Below max_calls the call is counted and the
// answer is none; at the limit the call is not counted and its conversation
// gets ("rate_limited", true) put in front of its metadata (the call still
// goes ahead). An on_error hook answers a Rate_limited error with Error
// {Rate_limited; "Rate limit exceeded, retry after <s>s"; retryable;
// [("retry_after", s)]}, s the seconds until the oldest counted call leaves
// the window (the whole window when none is counted); none for other errors.
Engine::middleware rate_limit(const config& c = {});

// rate_limit with `now` (seconds) as its clock.
Engine::middleware rate_limit_with_clock_for_tests(const config& c, std::function<double()> now);

}  // namespace Rate_limit

namespace Logging {
// "logging": every hook writes one line through Log and answers none.
Engine::middleware logging();
}  // namespace Logging

namespace Output_validation {
// "output_validation": an after_tool hook over a table of tool names marked
// for strict output checking. A Success of a marked tool loses its mark and
// becomes Error {Invalid_input m; m; retryable; [("validation_mode",
// "strict_output")]}, m = "Tool '<name>' output failed schema validation
// (strict mode)"; any other result is left alone. Nothing marks a tool, so
// this value leaves every result alone. The configuration is ignored.
Engine::middleware validation(const std::optional<Json>& configuration = std::nullopt);

// validation with `marked` in its table.
Engine::middleware validation_marked_for_tests(const std::vector<std::string>& marked);
}  // namespace Output_validation

}  // namespace vey
