/*
 * Runs the stock middleware factories by calling their hooks by hand, with no engine around them,
 * and compares what the hooks answer, log and remember. A hook that answers none leaves things as
 * they are; otherwise it hands back a replacement or an Error, which as_error unpacks. Retry, rate
 * limiting and marked validation keep state between calls, so the order of the calls within those
 * tests is part of what is tested. The log sink and the deprecation record are shared by the whole
 * process, so tests that use them set them up and put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/middleware_library.hpp"
#include "core/types/deprecation.hpp"
#include "core/types/message.hpp"
#include "platform/log.hpp"

namespace vey {
namespace {

using Types::error_category;
using Types::handler_result;
using H = Types::handler_result;

// Everything logged while it lives.
class Log_capture {
 public:
  // The sink captures this, so the object must stay where it is while installed. It copies the
  // text into a string because a view need not outlive the call.
  Log_capture() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, std::string(m));
    });
  }
  // Without this reset, a later log call would run the lambda on a destroyed object.
  ~Log_capture() { Log::set_sink_for_tests({}); }
  // Hands over the lines and leaves the list empty, so a second call returns just what was logged
  // in between.
  std::vector<std::pair<Log::Level, std::string>> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  // Guards lines_, as the sink runs on whichever thread logs.
  std::mutex mu_;
  std::vector<std::pair<Log::Level, std::string>> lines_;
};

// Gives every text the User role and leaves the metadata empty; tests that need metadata append it
// afterwards.
Types::conversation conversation_of(std::vector<std::string> texts) {
  Types::conversation c;
  for (auto& t : texts) c.messages.push_back(Types::message{Types::message_role::User, Message::content_of_string(t), {}, {}, {}, {}});
  return c;
}

// The Error a hook answered (an empty one, with a failure, otherwise).
H::Error as_error(const std::optional<handler_result>& r) {
  // EXPECT rather than ASSERT, because an ASSERT macro returns without a value and cannot be used
  // in a function that returns one. Hence the explicit early return below, which keeps an empty
  // optional from being dereferenced.
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  // get_if yields null when the result holds another alternative, so a wrong kind of answer fails
  // the test instead of throwing.
  auto* e = std::get_if<H::Error>(&*r);
  EXPECT_NE(e, nullptr);
  return e ? *e : H::Error{};
}

// Checks which hooks a factory fills in, since an unset hook tests false. The deprecation record
// is reset on both sides because building the timeout entry reports a deprecation, which would
// otherwise carry over between tests.
TEST(Middleware_library, NamesAndHooks) {
  Deprecation::reset_for_tests();
  struct Case {
    Engine::middleware m;
    const char* name;
    std::string hooks;  // b: before_llm, a: after_llm, t: before_tool, T: after_tool, e: on_error
  };
  const std::vector<Case> cases = {
      {Timeout::timeout_middleware(5.0), "timeout", "t"},
      {Think_tag_strip::create(), "think_tag_strip", "a"},
      {Retry::retry(), "retry", "e"},
      {Rate_limit::rate_limit(), "rate_limit", "be"},
      {Logging::logging(), "logging", "batTe"},
      {Output_validation::validation(), "output_validation", "T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.name, c.name);
    // Letters are appended in the fixed order b, a, t, T, e, so an expected string has to keep
    // that order: rate_limit is "be", not "eb".
    std::string hooks;
    if (c.m.before_llm) hooks += 'b';
    if (c.m.after_llm) hooks += 'a';
    if (c.m.before_tool) hooks += 't';
    if (c.m.after_tool) hooks += 'T';
    if (c.m.on_error) hooks += 'e';
    EXPECT_EQ(hooks, c.hooks);
  }
  Deprecation::reset_for_tests();
}

// Two factories are built but one warning line and one event are expected, so the report is made
// once per reset and not once per middleware.
TEST(Middleware_library, TimeoutReportsItsDeprecationOnce) {
  Deprecation::reset_for_tests();
  std::vector<Types::event> emitted;
  // The emitter refers to a local vector, so it must not be called once this test has returned.
  Deprecation::register_event_emitter([&](const Types::event& e) { emitted.push_back(e); });
  Log_capture log;
  auto first = Timeout::timeout_middleware(1.0);
  auto second = Timeout::timeout_middleware(2.0);
  const auto lines = log.take();
  // ASSERT, because the next checks index lines[0].
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, Log::Level::Warning);
  EXPECT_EQ(lines[0].second,
            "Timeout.timeout_middleware is deprecated since v0.6.4 and will be removed in v0.8. Migration: use "
            "agent_config.tool_timeout via Runtime.make_agent ~tool_timeout:<seconds>");
  EXPECT_EQ(emitted.size(), 1u);
  // The second middleware, which reported nothing, must behave like the first: both let the call
  // through.
  for (const auto* m : {&first, &second}) {
    EXPECT_EQ(m->before_tool(Types::tool_call{"c", "t", Json::object()}), std::nullopt);
  }
  Deprecation::reset_for_tests();
}

// Tells an absent answer from an empty one. Text without tags, or no text, makes the hook answer
// none, while text that is all reasoning comes back as a response whose text is the empty string.
TEST(Middleware_library, ThinkTagStrip) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> stripped;  // none: the hook answers none
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"plain answer", std::nullopt},
      {"<think>all reasoning</think>", ""},
      {"<think>why</think>answer", "answer"},
      {"<reasoning>r</reasoning>x", "x"},
  };
  auto m = Think_tag_strip::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    // The other fields get values of their own so that the full comparison below would notice if
    // stripping lost or changed one of them, the existing reasoning_content included.
    Types::llm_response r;
    r.text = c.text;
    r.reasoning_content = "kept";
    r.finish_reason = Types::finish_reason::Max_tokens;
    r.usage.total_tokens = 9;
    r.model = "m";
    auto out = m.after_llm(r);
    if (!c.stripped) {
      EXPECT_EQ(out, std::nullopt);
      continue;
    }
    ASSERT_TRUE(out.has_value());
    auto expected = r;
    expected.text = c.stripped;
    EXPECT_EQ(*out, expected);
  }
}

// Follows the attempt count through repeated errors: it rises per conversation, ends with a none
// after the limit, and is cleared both by giving up and by an error that is not retryable.
TEST(Middleware_library, RetryCountsPerConversation) {
  auto m = Retry::retry();
  const auto conv = conversation_of({"hello"});
  const error_category timeout = error_category::Timeout{};
  // The delay doubles from 2.0: attempt 1 waits 2.0, attempt 2 waits 4.0, attempt 3 waits 8.0, all
  // below the default cap of 30.0.
  const std::vector<std::pair<std::int64_t, double>> expected = {{1, 2.0}, {2, 4.0}, {3, 8.0}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [attempt, delay] : expected) {
      const auto e = as_error(m.on_error(conv, timeout));
      EXPECT_EQ(e.category, timeout);
      EXPECT_EQ(e.message, "Retrying (attempt " + std::to_string(attempt) + "/3)...");
      EXPECT_TRUE(e.retryable);
      // The pair order matters here and in later tests, which read the attempt as metadata[0] and
      // the delay as metadata[1].
      EXPECT_EQ(e.metadata, (Types::json_pairs{{"attempt", Json(attempt)}, {"delay", Json(delay)}}));
    }
    // The fourth gives up and forgets the count, so the next round starts over.
    EXPECT_EQ(m.on_error(conv, timeout), std::nullopt);
  }

  // Another conversation has a count of its own; metadata does not count.
  auto other = conversation_of({"hello", "more"});
  EXPECT_EQ(as_error(m.on_error(other, timeout)).message, "Retrying (attempt 1/3)...");
  // The messages stay the same and only the metadata changes, yet the next answer is attempt 2, so
  // the count is tied to the messages. This matters because the rate limiter adds metadata to a
  // conversation.
  other.metadata.emplace_back("rate_limited", Json(true));
  EXPECT_EQ(as_error(m.on_error(other, timeout)).message, "Retrying (attempt 2/3)...");

  // A non-retryable error answers none and resets the count.
  EXPECT_EQ(m.on_error(other, error_category::Invalid_input{"bad"}), std::nullopt);
  // The count stood at 2 before the reset, so a kept count would have shown attempt 3/3 here.
  EXPECT_EQ(as_error(m.on_error(other, error_category::External_failure{"x"})).message, "Retrying (attempt 1/3)...");
}

TEST(Middleware_library, RetryWithGivenPolicyAndConfig) {
  {
    SCOPED_TRACE("policy from a configuration");
    // Two attempts, first delay 1.5, cap 2.0. Attempt 2 would double to 3.0 and is cut to 2.0.
    auto m = Retry::retry(Retry::config{2, 1.5, 2.0});
    const auto conv = conversation_of({"x"});
    EXPECT_EQ(as_error(m.on_error(conv, error_category::Rate_limited{})).metadata[1].second, Json(1.5));
    const auto second = as_error(m.on_error(conv, error_category::Rate_limited{}));
    EXPECT_EQ(second.message, "Retrying (attempt 2/2)...");
    EXPECT_EQ(second.metadata[1].second, Json(2.0));
    // Both allowed attempts are used up, so the third error gets no retry.
    EXPECT_EQ(m.on_error(conv, error_category::Rate_limited{}), std::nullopt);
  }
  {
    SCOPED_TRACE("a given policy wins over the configuration");
    // One attempt, a fixed delay of 0.25 and a single condition. The values differ from those of
    // the configuration passed beside it, so the answer shows which of the two was used.
    Types::retry_policy p{1, 0.0, Types::backoff_strategy::Fixed{0.25}, {Types::retryable_condition::Connection_error}, {}};
    auto m = Retry::retry(Retry::config{5, 1.0, 1.0}, p);
    // Connection_error does not match a Timeout, so nothing is retried although the configuration
    // alone would allow five attempts.
    EXPECT_EQ(m.on_error(conversation_of({"x"}), error_category::Timeout{}), std::nullopt);
    p.retry_on = {Types::retryable_condition::Any_retryable};
    // A new middleware starts with a count of its own, so the same conversation begins at attempt
    // 1.
    m = Retry::retry(Retry::default_config, p);
    const auto e = as_error(m.on_error(conversation_of({"x"}), error_category::Timeout{}));
    EXPECT_EQ(e.message, "Retrying (attempt 1/1)...");
    // The fixed 0.25 comes from the policy; the default configuration would have given 2.0.
    EXPECT_EQ(e.metadata[1].second, Json(0.25));
  }
}

// Eight threads report 50 errors each for one conversation. The limit of 1000 lies above the 400
// calls, so no call gives up and resets the count midway.
TEST(Middleware_library, RetryCountIsSharedSafelyBetweenThreads) {
  Types::retry_policy p = Retry::policy_of_config({1000, 1.0, 1.0});
  auto m = Retry::retry({}, p);
  const auto conv = conversation_of({"shared"});
  constexpr int kThreads = 8, kEach = 50;
  // Sized up front and never resized; a thread appends only to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  {
    // The jthreads join at the end of this block, so seen is read only after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          seen[t].push_back(as_error(m.on_error(conv, error_category::Timeout{})).metadata[0].second.as_int());
      });
  }
  std::vector<std::int64_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // Sorted, the attempts must be exactly 1 to 400. A lost update would show as a repeated number
  // and a missing one at the end.
  std::vector<std::int64_t> expected(kThreads * kEach);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i) + 1;
  EXPECT_EQ(all, expected);
}

TEST(Middleware_library, RetryPolicies) {
  EXPECT_EQ(Retry::default_config, (Retry::config{3, 2.0, 30.0}));
  EXPECT_EQ(Retry::default_policy.max_attempts, 3);
  EXPECT_EQ(Retry::default_policy.initial_delay, 1.0);
  // The backoff carries its own first delay of 2.0, apart from the policy's initial_delay of 1.0.
  EXPECT_EQ(Retry::default_policy.backoff, Types::backoff_strategy(Types::backoff_strategy::Exponential{2.0, 30.0}));
  EXPECT_EQ(Retry::default_policy.jitter, std::nullopt);
  // The configured first delay goes to two places, initial_delay and the backoff, while the retry
  // conditions are taken over from the default policy. The conditions are compared as a vector, so
  // their order counts.
  const auto p = Retry::policy_of_config({4, 0.5, 9.0});
  EXPECT_EQ(p.max_attempts, 4);
  EXPECT_EQ(p.initial_delay, 0.5);
  EXPECT_EQ(p.backoff, Types::backoff_strategy(Types::backoff_strategy::Exponential{0.5, 9.0}));
  EXPECT_EQ(p.retry_on, Retry::default_policy.retry_on);
  EXPECT_EQ(p.retry_on, (std::vector<Types::retryable_condition>{Types::retryable_condition::Timeout,
                                                                 Types::retryable_condition::Rate_limited,
                                                                 Types::retryable_condition::External_failure}));
}

TEST(Middleware_library, ComputeDelay) {
  using B = Types::backoff_strategy;
  const double nan = std::nan("");
  struct Case {
    B backoff;
    std::vector<double> delays;  // attempts 1, 2, ...
  };
  // Exponential doubles and linear multiplies by the attempt, then the cap applies: 2.0, 4.0, 8.0
  // becomes 2.0, 4.0, 5.0 under a cap of 5.0, and 1.5 times 3 is 4.5, cut to 4.0. A NaN on either
  // side must come out as NaN. A plain std::min(1.0, nan) would return 1.0, so the last row pins
  // that down.
  const std::vector<Case> cases = {
      {B::Exponential{2.0, 5.0}, {2.0, 4.0, 5.0, 5.0}},
      {B::Exponential{2.0, 30.0}, {2.0, 4.0, 8.0, 16.0, 30.0}},
      {B::Linear{1.5, 4.0}, {1.5, 3.0, 4.0}},
      {B::Fixed{0.7}, {0.7, 0.7}},
      {B::Exponential{nan, 5.0}, {nan}},
      {B::Linear{1.0, nan}, {nan}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Types::backoff_strategy_to_json(c.backoff).write_indented());
    // The initial_delay of 99.0 appears in no expected delay, which shows that the delay comes
    // from the backoff alone. Leaving jitter out keeps the result exact.
    Types::retry_policy p{3, 99.0, c.backoff, {}, std::nullopt};
    for (std::size_t n = 0; n < c.delays.size(); ++n) {
      const double d = Retry::compute_delay(p, static_cast<std::int64_t>(n) + 1);
      // NaN is unequal to itself, so an equality check could not pass for it.
      if (std::isnan(c.delays[n]))
        EXPECT_TRUE(std::isnan(d));
      else
        EXPECT_DOUBLE_EQ(d, c.delays[n]);
    }
  }
  // Jitter j scales by a factor between 1 - j and 1 + j, and does vary.
  Types::retry_policy p{3, 1.0, B::Fixed{10.0}, {}, 0.5};
  // Both start outside the possible range of 5.0 to 15.0, so the first draw replaces them.
  double lo = 100, hi = 0;
  for (int i = 0; i < 200; ++i) {
    const double d = Retry::compute_delay(p, 1);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 5.0);
  EXPECT_LE(hi, 15.0);
  EXPECT_LT(lo, hi);
}

TEST(Middleware_library, IsRetryable) {
  using R = Types::retryable_condition;
  // The position here is the column in the matches strings below, so a new error needs one more
  // character in each row.
  const std::vector<error_category> errors = {error_category::Timeout{},
                                              error_category::Rate_limited{},
                                              error_category::Embedding_unsupported{},
                                              error_category::Invalid_input{"i"},
                                              error_category::External_failure{"any text"},
                                              error_category::Permission_denied{"p"},
                                              error_category::Internal{"x"}};
  struct Case {
    R condition;
    std::string matches;  // one character per error above
  };
  // Any_retryable covers Timeout, Rate_limited and External_failure. Connection_error matches none
  // of these categories, which the policy test above relies on.
  const std::vector<Case> cases = {
      {R::Timeout, "x------"},          {R::Rate_limited, "-x-----"},  {R::External_failure, "----x--"},
      {R::Connection_error, "-------"}, {R::Any_retryable, "xx--x--"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& e : errors) got += Retry::is_retryable({c.condition}, e) ? 'x' : '-';
    EXPECT_EQ(got, c.matches) << Types::retryable_condition_to_json(c.condition).dump();
  }
  // An empty list retries nothing, and in a longer list one matching condition is enough.
  EXPECT_FALSE(Retry::is_retryable({}, error_category::Timeout{}));
  EXPECT_TRUE(Retry::is_retryable({R::Connection_error, R::Timeout}, error_category::Timeout{}));
}

// A clock the test moves.
struct Fake_clock {
  double now = 1000.0;
  // The returned function reads now through this, so the clock has to outlive the middleware. The
  // tests declare it first, which destroys it last.
  std::function<double()> fn() {
    return [this] { return now; };
  }
};

// Walks one limiter of two calls per 60 seconds along a moved clock. The later expectations depend
// on which earlier calls were counted.
TEST(Middleware_library, RateLimitWindow) {
  Fake_clock clock;
  auto m = Rate_limit::rate_limit_with_clock_for_tests({2, 60.0}, clock.fn());
  auto conv = conversation_of({"q"});
  // An existing pair shows that the mark is put in front of the metadata and does not replace it.
  conv.metadata.emplace_back("k", Json(1));

  EXPECT_EQ(m.before_llm(conv), std::nullopt);  // t = 1000, counted
  clock.now = 1001.0;
  EXPECT_EQ(m.before_llm(conv), std::nullopt);  // counted
  clock.now = 1002.0;
  auto limited = m.before_llm(conv);  // third in the window: marked, not counted
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->messages, conv.messages);
  EXPECT_EQ(limited->metadata, (Types::json_pairs{{"rate_limited", Json(true)}, {"k", Json(1)}}));

  clock.now = 1010.0;
  // The oldest counted call was at 1000 and leaves at 1060, so at 1010 there are 50 seconds left.
  const auto e = as_error(m.on_error(conv, error_category::Rate_limited{}));
  EXPECT_EQ(e.category, error_category{error_category::Rate_limited{}});
  EXPECT_EQ(e.message, "Rate limit exceeded, retry after 50.0s");
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.metadata, (Types::json_pairs{{"retry_after", Json(50.0)}}));
  EXPECT_EQ(m.on_error(conv, error_category::Timeout{}), std::nullopt);

  // The first call leaves the window after 60 s (a time exactly at the edge is out).
  clock.now = 1060.0;
  EXPECT_EQ(m.before_llm(conv), std::nullopt);
  // The window now holds the calls of 1001 and 1060 and is full again. The one of 1001 leaves at
  // 1061, hence 0.5 seconds in the message below.
  clock.now = 1060.5;
  EXPECT_TRUE(m.before_llm(conv).has_value());
  EXPECT_EQ(as_error(m.on_error(conv, error_category::Rate_limited{})).message,
            "Rate limit exceeded, retry after 0.5s");

  // With no call in the window the whole window is reported.
  clock.now = 5000.0;
  const auto empty = as_error(m.on_error(conv, error_category::Rate_limited{}));
  EXPECT_EQ(empty.message, "Rate limit exceeded, retry after 60.0s");
  EXPECT_EQ(empty.metadata, (Types::json_pairs{{"retry_after", Json(60.0)}}));
}

// 80 calls compete for 20 places. The clock stands still, so no place becomes free and exactly 20
// must be admitted; checking and counting in separate steps could let more through.
TEST(Middleware_library, RateLimitCountsExactlyUnderConcurrentCalls) {
  Fake_clock clock;
  auto m = Rate_limit::rate_limit_with_clock_for_tests({20, 60.0}, clock.fn());
  const auto conv = conversation_of({"q"});
  std::atomic<int> admitted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
          if (!m.before_llm(conv)) admitted.fetch_add(1);
      });
  }
  EXPECT_EQ(admitted.load(), 20);
}

TEST(Middleware_library, RateLimitDefaults) { EXPECT_EQ(Rate_limit::config{}, (Rate_limit::config{60, 60.0})); }

// Pairs every logging hook with its level and exact line, and also requires the hook to answer
// none, so logging never alters the run.
TEST(Middleware_library, LoggingLines) {
  using L = Log::Level;
  auto m = Logging::logging();
  Types::llm_response r;
  r.finish_reason = Types::finish_reason::Max_tokens;
  r.model = "mod";
  // The arguments are printed in the order given, q before n, so the logged line depends on this
  // order.
  const Types::tool_call call{"c1", "grep", Json::object({{"q", "x"}, {"n", 2}})};
  struct Case {
    const char* name;
    std::function<bool()> hook;  // true when the hook answered none
    L level;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"before_llm", [&] { return !m.before_llm(conversation_of({"a", "b"})); }, L::Info, "LLM request: 2 messages"},
      {"after_llm", [&] { return !m.after_llm(r); }, L::Info, "LLM response: finish_reason=max_tokens model=mod"},
      {"before_tool", [&] { return !m.before_tool(call); }, L::Info, R"(Tool call: grep({"q":"x","n":2}))"},
      {"after_tool success", [&] { return !m.after_tool(call, H::Success{Json(1)}); }, L::Info, "Tool success: grep"},
      {"after_tool error",
       [&] { return !m.after_tool(call, H::Error{error_category::Internal{"x"}, "it broke", false, {}}); },
       L::Warning,
       "Tool error: grep \u2014 it broke"},
      {"after_tool handoff", [&] { return !m.after_tool(call, H::Handoff{"b", true, {}}); }, L::Info,
       "Tool handoff signaled"},
      {"after_tool approval",
       [&] { return !m.after_tool(call, H::Approval_required{"grep", Json(), "ok?", {}, {}}); },
       L::Info,
       "Tool approval required"},
      {"on_error", [&] { return !m.on_error(conversation_of({}), error_category::External_failure{"down"}); },
       L::Error, "Error: External_failure: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so the count of one line covers this hook alone.
    Log_capture log;
    EXPECT_TRUE(c.hook());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, c.level);
    EXPECT_EQ(lines[0].second, c.line);
  }
}

// A success is turned into an Error only for a tool that has been marked, and the mark is used up
// by that answer. A strict schema without a mark changes nothing.
TEST(Middleware_library, OutputValidation) {
  const Types::tool_call call{"c1", "calc", Json::object()};
  const handler_result ok = H::Success{Json(3)};
  EXPECT_EQ(Output_validation::validation(Json::object({{"strict", true}})).after_tool(call, ok), std::nullopt);

  auto m = Output_validation::validation_marked_for_tests({"calc"});
  const handler_result failed = H::Error{error_category::Internal{"x"}, "x", false, {}};
  EXPECT_EQ(m.after_tool(call, failed), std::nullopt);  // the mark waits for a success
  EXPECT_EQ(m.after_tool(Types::tool_call{"c2", "other", Json()}, ok), std::nullopt);
  const auto e = as_error(m.after_tool(call, ok));
  // The same text is expected as the message and inside the Invalid_input category.
  const std::string text = "Tool 'calc' output failed schema validation (strict mode)";
  EXPECT_EQ(e.category, error_category{error_category::Invalid_input{text}});
  EXPECT_EQ(e.message, text);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(e.metadata, (Types::json_pairs{{"validation_mode", Json("strict_output")}}));
  EXPECT_EQ(m.after_tool(call, ok), std::nullopt);  // the mark held for one call
}

}  // namespace
}  // namespace vey
