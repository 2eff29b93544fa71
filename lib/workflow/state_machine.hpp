// Task status changes and retry scheduling: the check of a change against
// the table of allowed transitions, the change itself, backoff delays and
// jitter. Pure apart from the clock, the random generator (process-wide,
// behind a mutex) and the caller's on-change function; any thread may call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <random>
#include <string>

#include "core/types/agent.hpp"
#include "core/types/error.hpp"
#include "core/types/task.hpp"

namespace vey::State_machine {

#define VEY_CTORS_transition_error(C0, C, R, F)      \
  C(Self_transition, F(Types::task_status, status)) \
  C(Terminal_state, F(Types::task_status, status))  \
  R(Invalid_transition, F(Types::task_status, from) F(Types::task_status, to))
VEY_VARIANT(transition_error)

// "Self-transition not allowed: %s", "Terminal state cannot transition: %s",
// "Invalid transition: %s -> %s" (statuses by name).
std::string transition_error_to_string(const transition_error& error);

// The first of: same status, terminal `from`, a pair outside the table.
std::expected<void, transition_error> validate(Types::task_status from, Types::task_status to);

// The task with status `to` and updated_at now (whole seconds), after
// on_change saw it; the refusal's text when validate refuses.
std::expected<Types::task_state, std::string> transition(const std::function<void(const Types::task_state&)>& on_change,
                                                         const Types::task_state& task, Types::task_status to);

// The delay before retry `attempt` (from 0): Exponential min(max_delay, base *
// 2^attempt), Fixed its delay, Linear min(max_delay, increment * (attempt + 1)).
// The minimum propagates NaN and orders -0.0 below +0.0.
double apply_backoff(const Types::retry_policy& policy, std::int64_t attempt);

// delay * (1 - r) with r uniform in [0, 2 * jitter]: jitter only shortens the
// delay (beyond 0.5 it may make it negative). None: the delay.
double apply_jitter(double delay, std::optional<double> jitter);
// The same with the caller's generator.
double apply_jitter(double delay, std::optional<double> jitter, std::mt19937_64& generator);
// Seeds the process-wide generator behind apply_jitter.
void seed_for_tests(std::uint64_t seed);

// Whether any condition of retry_on matches the error (Connection_error
// matches none, Any_retryable every one).
bool _should_retry(const Types::retry_policy& policy, const Types::error_category& error);

struct Max_retries_exceeded {
  bool operator==(const Max_retries_exceeded&) const = default;
};
// retry_count >= max_attempts: Max_retries_exceeded. Otherwise the task
// Scheduled after Delay (backoff of retry_count, jittered), retry_count + 1,
// updated_at now. No transition check.
std::expected<Types::task_state, Max_retries_exceeded> apply_retry(const Types::task_state& task,
                                                                   const Types::retry_policy& policy);

}  // namespace vey::State_machine
