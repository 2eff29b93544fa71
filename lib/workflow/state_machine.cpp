/*
 * Decides which status changes a task may make, carries them out, and plans retries with a
 * growing, randomly varied delay. transition asks validate first and then works on a copy;
 * apply_retry also returns a copy, but sets the status itself and takes its delay from
 * apply_backoff followed by apply_jitter. It does not consult _should_retry, so whether an error
 * deserves a retry is a separate question for the caller. The only shared state is one random
 * generator, guarded by a mutex.
 */
#include "workflow/state_machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/random.hpp"

namespace vey::State_machine {

using Types::task_status;

namespace {

bool terminal(task_status s) {
  return s == task_status::Completed || s == task_status::Failed || s == task_status::Cancelled;
}

// Drops the fraction, so two changes within one second carry the same updated_at.
double whole_seconds_now() { return std::floor(Clock::now()); }

// The smaller value; NaN on either side gives NaN, -0.0 is below +0.0.
double smaller_of(double a, double b) {
  // Tested first because a comparison with NaN is false, which would make the result depend on the
  // argument order.
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

struct shared_generator {
  std::mutex m;
  std::mt19937_64 rng;  // guarded by m
  shared_generator() {
    std::uint64_t seed = 0;
    // Seeded from random bytes, so delays differ between runs unless seed_for_tests is called.
    const std::string bytes = Random::bytes(sizeof seed);
    std::memcpy(&seed, bytes.data(), sizeof seed);
    rng.seed(seed);
  }
};

shared_generator& generator() {
  // Created once, on first use, and never destroyed, so it can still be used while other static
  // objects are torn down at exit.
  static auto* g = new shared_generator();
  return *g;
}

}  // namespace

std::string transition_error_to_string(const transition_error& error) {
  using E = transition_error;
  if (const auto* s = std::get_if<E::Self_transition>(&error))
    return "Self-transition not allowed: " + Types::status_to_string(s->status);
  if (const auto* t = std::get_if<E::Terminal_state>(&error))
    return "Terminal state cannot transition: " + Types::status_to_string(t->status);
  const auto& i = std::get<E::Invalid_transition>(error);
  return fmt::format("Invalid transition: {} -> {}", Types::status_to_string(i.from), Types::status_to_string(i.to));
}

std::expected<void, transition_error> validate(task_status from, task_status to) {
  // The order decides the error: Completed to Completed is reported as a self-transition, not as a
  // terminal state.
  if (from == to) return std::unexpected(transition_error::Self_transition{from});
  if (terminal(from)) return std::unexpected(transition_error::Terminal_state{from});
  const auto& table = Types::valid_transitions;
  if (std::find(table.begin(), table.end(), std::pair{from, to}) != table.end()) return {};
  return std::unexpected(transition_error::Invalid_transition{from, to});
}

std::expected<Types::task_state, std::string> transition(const std::function<void(const Types::task_state&)>& on_change,
                                                         const Types::task_state& task, task_status to) {
  if (auto ok = validate(task.status, to); !ok) return std::unexpected(transition_error_to_string(ok.error()));
  Types::task_state next = task;
  next.status = to;
  next.updated_at = whole_seconds_now();
  // Runs only for an accepted change, with the new state and before the caller receives it; if it
  // throws, the caller gets no state. The test is needed because calling an empty std::function
  // throws.
  if (on_change) on_change(next);
  return next;
}

// attempt counts from 0. Exponential with base 2 and max_delay 60 gives 2, 4, 8 and so on, and at
// attempt 5 the 64 is cut to 60. Fixed ignores the attempt and has no cap.
double apply_backoff(const Types::retry_policy& policy, std::int64_t attempt) {
  using B = Types::backoff_strategy;
  if (const auto* e = std::get_if<B::Exponential>(&policy.backoff))
    return smaller_of(e->max_delay, e->base * std::pow(2.0, static_cast<double>(attempt)));
  if (const auto* f = std::get_if<B::Fixed>(&policy.backoff)) return f->delay;
  const auto& l = std::get<B::Linear>(policy.backoff);
  // The added one keeps the first delay from being zero: an increment of 5 gives 5, 10, 15.
  return smaller_of(l.max_delay, l.increment * static_cast<double>(attempt + 1));
}

double apply_jitter(double delay, std::optional<double> jitter, std::mt19937_64& rng) {
  // No number is drawn without jitter, so the generator's sequence does not move.
  if (!jitter) return delay;
  // Both ends included.
  const double u = static_cast<double>(rng() >> 11) / static_cast<double>((1ULL << 53) - 1);
  // With delay 10 and jitter 0.1, u = 0 gives 10, u = 0.5 gives 9 and u = 1 gives 8.
  return delay * (1.0 - 2.0 * *jitter * u);
}

double apply_jitter(double delay, std::optional<double> jitter) {
  auto& g = generator();
  // Held across the draw, since the generator changes its state with each number.
  std::lock_guard lock(g.m);
  return apply_jitter(delay, jitter, g.rng);
}

void seed_for_tests(std::uint64_t seed) {
  auto& g = generator();
  std::lock_guard lock(g.m);
  g.rng.seed(seed);
}

bool _should_retry(const Types::retry_policy& policy, const Types::error_category& error) {
  using C = Types::retryable_condition;
  using E = Types::error_category;
  // One matching condition is enough; an empty retry_on gives false.
  return std::any_of(policy.retry_on.begin(), policy.retry_on.end(), [&](C c) {
    switch (c) {
      case C::Timeout:
        return std::holds_alternative<E::Timeout>(error);
      case C::Rate_limited:
        return std::holds_alternative<E::Rate_limited>(error);
      case C::External_failure:
        return std::holds_alternative<E::External_failure>(error);
      case C::Connection_error:
        return false;
      case C::Any_retryable:
        return true;
    }
    return false;
  });
}

std::expected<Types::task_state, Max_retries_exceeded> apply_retry(const Types::task_state& task,
                                                                   const Types::retry_policy& policy) {
  // retry_count holds the retries already planned: with max_attempts 3, counts 0, 1 and 2 are
  // accepted and 3 is refused.
  if (task.retry_count >= policy.max_attempts) return std::unexpected(Max_retries_exceeded{});
  Types::task_state next = task;
  next.status = task_status::Scheduled;
  // Uses the count before it is raised, so the first retry waits the delay of attempt 0.
  next.schedule = Types::task_schedule::Delay{apply_jitter(apply_backoff(policy, task.retry_count), policy.jitter)};
  next.retry_count = task.retry_count + 1;
  next.updated_at = whole_seconds_now();
  return next;
}

}  // namespace vey::State_machine
