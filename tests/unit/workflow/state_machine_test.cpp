/*
 * Checks the life cycle rules of a task: which status changes are allowed, how long a retry waits
 * and which errors are worth retrying. Backoff turns an attempt number into a delay, jitter may
 * shorten it, and a retry puts a failed task back on schedule with that delay. The policies are
 * built by small helpers, so each test states only the settings it depends on.
 */
#include "workflow/state_machine.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vey {
namespace {

using Types::task_status;
using St = task_status;

TEST(State_machine, Validation) {
  struct Case {
    St from, to;
    std::string refusal;  // empty: allowed
  };
  // The first row is both a self-transition and a move out of a finished state; its message shows
  // that the self-transition check comes first.
  const Case cases[] = {
      {St::Completed, St::Completed, "Self-transition not allowed: Completed"},
      {St::Failed, St::Running, "Terminal state cannot transition: Failed"},
      {St::Running, St::Pending, "Invalid transition: Running -> Pending"},
      {St::Waiting_input, St::Scheduled, "Invalid transition: Waiting_input -> Scheduled"},
      {St::Pending, St::Scheduled, ""},
      {St::Suspended, St::Running, ""},
      {St::Running, St::Waiting_input, ""},
  };
  for (const auto& c : cases) {
    auto r = State_machine::validate(c.from, c.to);
    EXPECT_EQ(r ? std::string() : State_machine::transition_error_to_string(r.error()), c.refusal);
  }
  Types::task_state task{};
  task.status = St::Running;
  int seen = 0;
  auto moved = State_machine::transition([&](const Types::task_state& t) { seen += t.status == St::Completed; }, task,
                                         St::Completed);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(moved->updated_at, std::floor(moved->updated_at));
  // The task passed in was not changed by the move to Completed: it is still Running, as the
  // message shows.
  EXPECT_EQ(State_machine::transition({}, task, St::Pending).error(), "Invalid transition: Running -> Pending");
}

Types::retry_policy policy(Types::backoff_strategy backoff, std::int64_t max_attempts = 3,
                           std::optional<double> jitter = std::nullopt) {
  return Types::retry_policy{max_attempts, 1.0, std::move(backoff), {}, jitter};
}

TEST(State_machine, Backoff) {
  using B = Types::backoff_strategy;
  // Attempts count from 0. Exponential doubles from 1, so attempt 5 would give 32 and is capped at
  // 30; linear adds 2 each time, so attempt 2 would give 6 and is capped at 5.
  std::vector<double> exponential, linear;
  for (int a = 0; a < 7; ++a) exponential.push_back(State_machine::apply_backoff(policy(B::Exponential{1.0, 30.0}), a));
  for (int a = 0; a < 3; ++a) linear.push_back(State_machine::apply_backoff(policy(B::Linear{2.0, 5.0}), a));
  EXPECT_EQ(exponential, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(linear, (std::vector<double>{2, 4, 5}));
  EXPECT_EQ(State_machine::apply_backoff(policy(B::Fixed{7.5}), 9), 7.5);
  // NaN must come through from the cap as well as from the base; a plain std::min(1.0, NaN) would
  // return 1.0 and hide it.
  EXPECT_TRUE(std::isnan(State_machine::apply_backoff(policy(B::Exponential{1.0, std::nan("")}), 0)));
  EXPECT_TRUE(std::isnan(State_machine::apply_backoff(policy(B::Linear{std::nan(""), 5.0}), 0)));
  // Negative zero compares equal to zero, so only the sign bit can show that it was picked as the
  // smaller value.
  EXPECT_TRUE(std::signbit(State_machine::apply_backoff(policy(B::Exponential{0.0, -0.0}), 0)));
  EXPECT_TRUE(std::signbit(State_machine::apply_backoff(policy(B::Exponential{-0.0, 0.0}), 0)));
}

TEST(State_machine, JitterOnlyShortensAndIsSeeded) {
  EXPECT_EQ(State_machine::apply_jitter(10.0, std::nullopt), 10.0);
  EXPECT_EQ(State_machine::apply_jitter(10.0, 0.0), 10.0);
  std::vector<double> first, second;
  State_machine::seed_for_tests(42);
  for (int i = 0; i < 200; ++i) first.push_back(State_machine::apply_jitter(10.0, 0.5));
  State_machine::seed_for_tests(42);
  for (int i = 0; i < 200; ++i) second.push_back(State_machine::apply_jitter(10.0, 0.5));
  EXPECT_EQ(first, second);
  for (double d : first) {
    EXPECT_GE(d, 0.0);
    EXPECT_LE(d, 10.0);
  }
  // With a jitter of 0.5 the results still spread over nearly the whole range from 0 to 10, not
  // just its upper half.
  EXPECT_LT(*std::min_element(first.begin(), first.end()), 2.0);
  EXPECT_GT(*std::max_element(first.begin(), first.end()), 8.0);
}

TEST(State_machine, RetryAndRetryTest) {
  using B = Types::backoff_strategy;
  Types::task_state task{};
  task.status = St::Failed;
  task.retry_count = 2;
  auto retried = State_machine::apply_retry(task, policy(B::Exponential{1.0, 30.0}));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->status, St::Scheduled);
  EXPECT_EQ(retried->retry_count, 3);
  // The delay uses the count before it is raised: 1.0 * 2^2 = 4.0 for a count of 2.
  EXPECT_EQ(retried->schedule, Types::task_schedule(Types::task_schedule::Delay{4.0}));
  EXPECT_FALSE(State_machine::apply_retry(*retried, policy(B::Fixed{1})).has_value());
  task.retry_count = 0;
  EXPECT_FALSE(State_machine::apply_retry(task, policy(B::Fixed{1}, 0)).has_value());

  using C = Types::retryable_condition;
  using E = Types::error_category;
  auto with = [](std::vector<C> on) { return Types::retry_policy{1, 1, Types::backoff_strategy::Fixed{1}, on, {}}; };
  // An empty list of conditions retries nothing; an error must match a listed condition or be
  // covered by Any_retryable.
  EXPECT_FALSE(State_machine::_should_retry(with({}), E::Timeout{}));
  EXPECT_TRUE(State_machine::_should_retry(with({C::Timeout}), E::Timeout{}));
  EXPECT_FALSE(State_machine::_should_retry(with({C::Timeout, C::Connection_error}), E::Rate_limited{}));
  EXPECT_TRUE(State_machine::_should_retry(with({C::External_failure}), E::External_failure{"x"}));
  EXPECT_TRUE(State_machine::_should_retry(with({C::Any_retryable}), E::Internal{"x"}));
}

}  // namespace
}  // namespace vey
