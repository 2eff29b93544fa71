/*
 * Tests the parts that steer a run: cancellation tokens and deadlines, counters, the bounded
 * message queue, and the context that is bound to a call and inherited by forked threads. The last
 * group combines them, as a forked invocation runs under a token, sees its caller's context and
 * turns exceptions into a result and a status. Many cases use real threads and short sleeps. Their
 * checks are written to hold for any timing of the threads, or use wide bounds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/cancellation.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/engine/metrics.hpp"
#include "core/engine/steering_queue.hpp"
#include "platform/log.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A wait only cancellation ends, and the bound for "promptly" (generous:
// machines are noisy).
constexpr auto kForever = 60s;
// Well below kForever, so a wait that was not cut short fails the elapsed time check instead of
// passing late.
constexpr auto kPrompt = 5s;

// Collects warnings while alive.
struct Warning_capture {
  std::vector<std::string> warnings;
  // Guards the sink's writes. The tests read warnings without it, so they must do that only when
  // nothing is logging any more.
  std::mutex m;
  Warning_capture() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      std::lock_guard l(m);
      if (level == Log::Level::Warning) warnings.emplace_back(text);
    });
  }
  // Removes the sink that refers to this object before the object goes away.
  ~Warning_capture() { Log::set_sink_for_tests({}); }
};

// --- Cancellation ---------------------------------------------------------------

TEST(Cancellation, FlagIsSetOnceAndChecked) {
  Scope::run([](Scope& scope) {
    auto t = Cancellation::create_token(scope);
    EXPECT_EQ(&t.scope(), &scope);
    EXPECT_FALSE(Cancellation::is_cancelled(t));
    EXPECT_NO_THROW(Cancellation::check_cancel(t));
    // A copy shares the flag with its source: the request made through the copy is seen through t.
    // The second request must change nothing.
    auto copy = t;
    Cancellation::request_cancel(copy);
    Cancellation::request_cancel(copy);
    EXPECT_TRUE(Cancellation::is_cancelled(t));
    // A try block rather than EXPECT_THROW, because the text of the exception is checked too.
    try {
      Cancellation::check_cancel(t);
      ADD_FAILURE() << "check_cancel returned on a flagged token";
    } catch (const Cancelled& c) {
      EXPECT_STREQ(c.what(), "cancelled");
    }
  });
}

TEST(Cancellation, CheckCancelStopsWhenTheThreadsScopeStops) {
  Scope::run([](Scope& outer) {
    // The token belongs to the outer scope while the loop runs in the inner one. check_cancel must
    // therefore look at the scope of the running thread as well as at the token.
    auto t = Cancellation::create_token(outer);
    // The looping thread ends only through check_cancel, once its scope stops
    // because a sibling failed.
    EXPECT_THROW(Scope::run([&](Scope& inner) {
                   inner.fork([&] {
                     while (true) {
                       Cancellation::check_cancel(t);
                       std::this_thread::sleep_for(1ms);
                     }
                   });
                   inner.fork([] { throw std::runtime_error("sibling failed"); });
                 }),
                 std::runtime_error);
    // The failure stopped the inner scope only; the token's own flag was not touched.
    EXPECT_FALSE(Cancellation::is_cancelled(t));
  });
}

// Races f against a deadline and the token's flag. The three ways it can end are a value, Timeout
// and Cancelled, and a waiting f must be stopped in the last two.
TEST(Cancellation, WithTimeoutOutcomes) {
  enum class Expect { Value, Timeout, Cancelled };
  struct Case {
    const char* name;
    double seconds;
    bool flag_before;
    bool flag_during;       // flagged from another thread while f waits
    bool f_waits;           // f waits for its stop token, else returns at once
    Expect expect;
  };
  const Case cases[] = {
      {"quick f within a long deadline", 30.0, false, false, false, Expect::Value},
      {"deadline passes first", 0.05, false, false, true, Expect::Timeout},
      {"flagged while f runs", 30.0, false, true, true, Expect::Cancelled},
      {"flagged beforehand", 30.0, true, false, false, Expect::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope::run([&](Scope& scope) {
      auto t = Cancellation::create_token(scope);
      if (c.flag_before) Cancellation::request_cancel(t);
      // Atomic because f need not run on the thread that reads these.
      std::atomic<bool> f_called{false};
      std::atomic<bool> f_stopped{false};
      // Joined when the scope's body ends. It takes the token by value, so it needs nothing else
      // to stay alive.
      std::jthread flagger;
      if (c.flag_during)
        flagger = std::jthread([t] {
          std::this_thread::sleep_for(20ms);
          Cancellation::request_cancel(t);
        });
      const auto t0 = Steady::now();
      auto r = Cancellation::with_timeout(c.seconds, t, [&](const Cancellation::token&) {
        f_called = true;
        if (c.f_waits) {
          try {
            // This wait ends early only through the stop token that is current inside f, so it
            // also shows that with_timeout provides one.
            sleep_for(current_stop_token(), kForever);
          } catch (const Cancelled&) {
            f_stopped = true;
            // Passed on so that f ends as cancelled; swallowing it would let f go on and return
            // 42.
            throw;
          }
        }
        return 42;
      });
      EXPECT_LT(Steady::now() - t0, kPrompt);
      switch (c.expect) {
        case Expect::Value:
          ASSERT_TRUE(r.has_value());
          EXPECT_EQ(*r, 42);
          break;
        case Expect::Timeout:
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), Cancellation::timeout_error::Timeout);
          EXPECT_TRUE(f_stopped);  // the loser was stopped and waited for
          break;
        case Expect::Cancelled:
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error(), Cancellation::timeout_error::Cancelled);
          // Holds for both cancelled rows. Flagged beforehand, f must not be called at all, since
          // this f would return without being stopped. Flagged while running, an f that was called
          // must have been stopped.
          EXPECT_EQ(f_stopped.load(), f_called.load());
          break;
      }
    });
  }
}

// f behaves as if called directly: its exception reaches the caller with its type, and a value
// bound around the call can be read inside it.
TEST(Cancellation, WithTimeoutPassesExceptionsAndBindings) {
  Fiber_local<int> local;
  Scope::run([&](Scope& scope) {
    auto t = Cancellation::create_token(scope);
    EXPECT_THROW(Cancellation::with_timeout(30.0, t, [](const Cancellation::token&) -> int {
                   throw std::runtime_error("handler failed");
                 }),
                 std::runtime_error);
    local.with_binding(7, [&] {
      auto r = Cancellation::with_timeout(30.0, t, [&](const Cancellation::token&) { return local.get(); });
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, std::optional<int>(7));
    });
  });
}

// A stop of the surrounding scope is not one of the timeout outcomes. It comes out of with_timeout
// as a Cancelled exception, so the caller's thread unwinds as well.
TEST(Cancellation, WithTimeoutThrowsWhenTheCallersScopeStops) {
  std::atomic<bool> cancelled{false};
  EXPECT_THROW(Scope::run([&](Scope& scope) {
                 auto t = Cancellation::create_token(scope);
                 scope.fork([&, t] {
                   try {
                     Cancellation::with_timeout(60.0, t, [](const Cancellation::token&) {
                       sleep_for(current_stop_token(), kForever);
                     });
                   } catch (const Cancelled&) {
                     cancelled = true;
                     // Rethrown so that the forked thread still ends as cancelled after noting it.
                     throw;
                   }
                 });
                 scope.fork([] {
                   // Gives the sibling time to get into its wait before the scope is stopped.
                   std::this_thread::sleep_for(20ms);
                   throw std::runtime_error("stop everything");
                 });
               }),
               std::runtime_error);
  EXPECT_TRUE(cancelled);
}

// While the token is clear the handler's own result is returned. Once flagged, the answer is an
// Error of category Timeout with the message "Cancelled", marked as not retryable.
TEST(Cancellation, CancellableHandler) {
  Scope::run([](Scope& scope) {
    auto t = Cancellation::create_token(scope);
    auto echo = [](const Json& input) -> Types::handler_result { return Types::handler_result::Success{input}; };
    EXPECT_EQ(Cancellation::cancellable_handler(t, echo, Json(3)),
              Types::handler_result{Types::handler_result::Success{Json(3)}});
    Cancellation::request_cancel(t);
    const Types::handler_result cancelled =
        Types::handler_result::Error{Types::error_category::Timeout{}, "Cancelled", false, {}};
    EXPECT_EQ(Cancellation::cancellable_handler(t, echo, Json(3)), cancelled);
  });
}

// --- Metrics -------------------------------------------------------------------

TEST(Metrics, SnapshotNamesAndOrder) {
  // Uneven counts, 2 for completed and dropped and 1 for the others, help to show an increment
  // that lands on the wrong counter.
  auto m = Metrics::empty();
  m->incr_llm();
  m->incr_task_completed();
  m->incr_task_completed();
  m->incr_task_failed();
  m->incr_tool_invocations();
  m->incr_events_published();
  m->incr_events_dropped();
  m->incr_events_dropped();
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"llm_requests_total", 1},     {"task_completed_total", 2},   {"task_failed_total", 1},
      {"tool_invocations_total", 1}, {"events_published_total", 1}, {"events_dropped_total", 2},
  };
  // The order is checked too, because tests below read by position: 0 for LLM requests, 3 for tool
  // invocations, 5 for dropped events.
  EXPECT_EQ(m->snapshot(), expected);
  for (const auto& [name, value] : Metrics::empty()->snapshot()) EXPECT_EQ(value, 0) << name;
}

// Merging adds to what is there: 2 + 3 gives 5 requests, and 0 + 1 gives one dropped event. The
// source still has its 3 afterwards.
TEST(Metrics, MergeAddsAndLeavesTheSource) {
  Metrics target, source;
  for (int i = 0; i < 2; ++i) target.incr_llm();
  for (int i = 0; i < 3; ++i) source.incr_llm();
  source.incr_events_dropped();
  Metrics::merge_into(target, source);
  EXPECT_EQ(target.snapshot()[0].second, 5);
  EXPECT_EQ(target.snapshot()[5].second, 1);
  EXPECT_EQ(source.snapshot()[0].second, 3);
}

// Four threads add 20000 each while a fifth merges the source ten times, so the total must be
// 80000 + 200000 = 280000. A merge that read, added and stored in separate steps could lose
// increments made in between.
TEST(Metrics, NoIncrementLostUnderConcurrency) {
  constexpr int kThreads = 4, kRounds = 20000;
  Metrics target, source;
  // Filled before the threads start and not changed afterwards, so each merge adds the same 20000.
  for (int i = 0; i < kRounds; ++i) source.incr_tool_invocations();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) target.incr_tool_invocations();
      });
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) Metrics::merge_into(target, source);
    });
  }
  EXPECT_EQ(target.snapshot()[3].second, std::int64_t{kThreads} * kRounds + 10 * kRounds);
}

// --- Steering queue --------------------------------------------------------------

TEST(Steering_queue, OverCapacityDropsTheOldest) {
  Warning_capture log;
  Steering_queue q;
  // One more than the default capacity of 100, so "1" is pushed out and "2" becomes the oldest.
  for (int i = 1; i <= 101; ++i) q.enqueue(std::to_string(i));
  EXPECT_EQ(q.count(), 100u);
  EXPECT_EQ(q.dropped(), 1);
  auto texts = q.drain_all();
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts.front(), "2");
  EXPECT_EQ(texts.back(), "101");
  EXPECT_EQ(log.warnings, std::vector<std::string>{"Steering_queue: dropped 1 old message(s) (capacity=100)"});
  // Draining empties the queue, so a second drain finds nothing.
  EXPECT_TRUE(q.drain_all().empty());
  EXPECT_FALSE(q.has_items());
}

TEST(Steering_queue, ClosedQueueKeepsWhatItHasAndRefusesMore) {
  Warning_capture log;
  // There is room for two, so "b" is refused because the queue is closed and not because it is
  // full.
  Steering_queue q(2);
  q.enqueue("a");
  q.close();
  q.enqueue("b");
  EXPECT_TRUE(q.closed());
  EXPECT_EQ(q.count(), 1u);
  // A refused message is logged but not counted as dropped; that counter is for messages pushed
  // out by newer ones.
  EXPECT_EQ(q.dropped(), 0);
  EXPECT_EQ(log.warnings, std::vector<std::string>{"Steering_queue: enqueue on closed queue, message dropped"});
  EXPECT_EQ(q.drain_all(), std::vector<std::string>{"a"});
}

// Checks that no message vanishes: each of the 8000 is either drained or counted as dropped. The
// small capacity makes drops likely while the drainer competes with the producers.
TEST(Steering_queue, ConcurrentProducersAndADrainer) {
  constexpr int kThreads = 4, kEach = 2000;
  Steering_queue q(50);
  std::atomic<std::int64_t> drained{0};
  std::atomic<bool> done{false};
  {
    std::jthread drainer([&] {
      while (!done) drained += static_cast<std::int64_t>(q.drain_all().size());
    });
    {
      std::vector<std::jthread> producers;
      for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) q.enqueue("x");
        });
    }
    // Set after the producers have joined and before the drainer's destructor joins it; without it
    // the drainer would loop for ever.
    done = true;
  }
  // Picks up what came in after the drainer's last pass.
  drained += static_cast<std::int64_t>(q.drain_all().size());
  EXPECT_EQ(drained + q.dropped(), kThreads * kEach);
}

// --- Invoke context --------------------------------------------------------------

TEST(Invoke_context, CreateDefaults) {
  auto c = Invoke_context::create();
  EXPECT_EQ(c.session_id, "unknown");
  // ASSERT, because the queue is dereferenced below.
  ASSERT_TRUE(c.metrics && c.steering_queue && c.follow_up_queue);
  // Two separate queues, so a steering message cannot turn up among the follow-ups.
  EXPECT_NE(c.steering_queue, c.follow_up_queue);
  EXPECT_EQ(c.steering_queue->capacity(), 100u);
  EXPECT_TRUE(c.user_skills.empty());
  EXPECT_TRUE(c.tool_call_hooks.empty());
  EXPECT_FALSE(c.system_prompt_appendix);
}

// The text is ready to be appended to a prompt: two newlines and the appendix, or an empty string
// when there is no context or no appendix.
TEST(Invoke_context, AppendixText) {
  struct Case {
    const char* name;
    bool bound;
    std::optional<std::string> appendix;
    std::string expected;
  };
  const Case cases[] = {
      {"no context", false, std::nullopt, ""},
      {"no appendix", true, std::nullopt, ""},
      {"appendix X", true, "X", "\n\nX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.bound) {
      EXPECT_EQ(Invoke_context::appendix_text(), c.expected);
      continue;
    }
    Invoke_context::with_context(Invoke_context::create({.system_prompt_appendix = c.appendix}), [&] {
      EXPECT_EQ(Invoke_context::appendix_text(), c.expected);
    });
  }
}

TEST(Invoke_context, BindingEndsWithTheCallAndShadows) {
  // Null at the start and again at the end, so the test also shows that neither normal return nor
  // an exception leaves a binding behind.
  EXPECT_EQ(Invoke_context::get_current(), nullptr);
  // Same lookup, but a missing binding is reported as an Internal error instead of a null pointer.
  auto missing = Invoke_context::get_current_exn();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Types::error_category{Types::error_category::Internal{
                                 "Invoke_context.get_current_exn: no invoke_context bound to this fiber"}});
  Invoke_context::with_context(Invoke_context::create({.session_id = "outer"}), [] {
    EXPECT_EQ(Invoke_context::get_current()->session_id, "outer");
    // The inner binding hides the outer one only for the length of its call.
    Invoke_context::with_context(Invoke_context::create({.session_id = "inner"}), [] {
      EXPECT_EQ(Invoke_context::get_current_exn().value()->session_id, "inner");
    });
    EXPECT_EQ(Invoke_context::get_current()->session_id, "outer");
  });
  EXPECT_THROW(Invoke_context::with_context(Invoke_context::create(), [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(Invoke_context::get_current(), nullptr);
}

TEST(Invoke_context, ForkedThreadsInheritTheContextAndShareItsMetrics) {
  auto ctx = Invoke_context::create({.session_id = "s1"});
  // Shares the counters with the context, so increments made by the threads can be read here after
  // the call.
  auto metrics = ctx.metrics;
  // One slot per thread, so the writes need no lock.
  std::vector<std::string> seen(3);
  Invoke_context::with_context(ctx, [&] {
    Scope::run([&](Scope& scope) {
      for (std::size_t i = 0; i < seen.size(); ++i)
        scope.fork([&, i] {
          auto c = Invoke_context::get_current();
          seen[i] = c ? c->session_id : "none";
          c->metrics->incr_tool_invocations();
        });
    });
  });
  EXPECT_EQ(seen, std::vector<std::string>(3, "s1"));
  EXPECT_EQ(metrics->snapshot()[3].second, 3);
  // A thread nothing here started sees no binding.
  std::string outside;
  Invoke_context::with_context(ctx, [&] {
    // A plain std::thread does not go through Scope::fork, which is what hands the binding on.
    std::thread([&] { outside = Invoke_context::get_current() ? "bound" : "none"; }).join();
  });
  EXPECT_EQ(outside, "none");
}

// --- Forked invocations -------------------------------------------------------------

using Result_i = invoke_result<int>;

// Compares how a body ends with the result and status of its handle. An error the body returns
// itself still counts as Done; only a cancellation or an escaped exception changes the status.
TEST(Invoke_context, ForkInvokeOutcomes) {
  struct Case {
    const char* name;
    std::function<Result_i(const Cancellation::token&)> body;
    Result_i expected;
    invoke_status status;
  };
  const Types::conversation empty;
  const Case cases[] = {
      {"value", [](const Cancellation::token&) { return Result_i(5); }, Result_i(5), invoke_status::Done},
      {"error result",
       [](const Cancellation::token&) {
         return Result_i(std::unexpected(invoke_failure{Types::error_category::Rate_limited{}, {}}));
       },
       std::unexpected(invoke_failure{Types::error_category::Rate_limited{}, empty}), invoke_status::Done},
      {"cancelled at a check point",
       [](const Cancellation::token& t) -> Result_i {
         // The body flags its own token, so the next check throws and the return is not reached.
         // The handle reports that as a Timeout failure.
         Cancellation::request_cancel(t);
         Cancellation::check_cancel(t);
         return 1;
       },
       std::unexpected(invoke_failure{Types::error_category::Timeout{}, empty}), invoke_status::Cancelled},
      {"crash",
       [](const Cancellation::token&) -> Result_i { throw std::runtime_error("boom"); },
       std::unexpected(invoke_failure{Types::error_category::Internal{"boom"}, empty}), invoke_status::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope::run([&](Scope& scope) {
      auto t = Cancellation::create_token(scope);
      auto h = fork_invoke(scope, t, [&c, t] { return c.body(t); });
      // Awaited first, so that the status read next is the final one.
      EXPECT_EQ(invoke_handle_await(h), c.expected);
      EXPECT_EQ(invoke_handle_status(h), c.status);
    });
  }
}

// An exception in a plain fork stops the scope, as the tests above show. In a forked invocation it
// stays in the handle, and the siblings go on.
TEST(Invoke_context, ForkedInvocationFailureNeverCancelsTheScope) {
  Scope::run([](Scope& scope) {
    auto t = Cancellation::create_token(scope);
    auto h = fork_invoke(scope, t, []() -> Result_i { throw std::runtime_error("boom"); });
    invoke_handle_await(h);
    EXPECT_FALSE(scope.token().stop_requested());
  });
}

// The fork carries the binding along, so the body reads the parent's session id on its own thread.
TEST(Invoke_context, ForkedInvocationSeesTheCallersContext) {
  Invoke_context::with_context(Invoke_context::create({.session_id = "parent"}), [] {
    Scope::run([](Scope& scope) {
      auto h = fork_invoke(scope, Cancellation::create_token(scope), []() -> invoke_result<std::string> {
        return Invoke_context::get_current()->session_id;
      });
      EXPECT_EQ(invoke_handle_await(h), invoke_result<std::string>("parent"));
    });
  });
}

TEST(Invoke_context, CancelKeepsDoneAndCancelsTheRest) {
  Scope::run([](Scope& scope) {
    auto done = fork_invoke(scope, Cancellation::create_token(scope), [] { return Result_i(3); });
    EXPECT_EQ(invoke_handle_await(done), Result_i(3));
    // Cancelling a finished invocation still flags its token, but the status stays Done and the
    // result can be awaited again.
    invoke_handle_cancel(done);
    EXPECT_EQ(invoke_handle_status(done), invoke_status::Done);
    EXPECT_TRUE(Cancellation::is_cancelled(invoke_handle_token(done)));
    EXPECT_EQ(invoke_handle_await(done), Result_i(3));

    // A running invocation that checks its token at every step.
    auto t = Cancellation::create_token(scope);
    // Without waiting for this, the cancel could arrive before the body had begun.
    std::atomic<bool> started{false};
    auto running = fork_invoke(scope, t, [t, &started]() -> Result_i {
      started = true;
      while (true) {
        Cancellation::check_cancel(t);
        std::this_thread::sleep_for(1ms);
      }
    });
    while (!started) std::this_thread::yield();
    // The loop has no other way out than cancellation, so the status is certain to be Running
    // here.
    EXPECT_EQ(invoke_handle_status(running), invoke_status::Running);
    invoke_handle_cancel(running);
    // The status changes with the request itself, without waiting for the body to notice. The
    // await below then gives the Timeout failure and leaves the status as it is.
    EXPECT_EQ(invoke_handle_status(running), invoke_status::Cancelled);
    EXPECT_EQ(invoke_handle_await(running),
              Result_i(std::unexpected(invoke_failure{Types::error_category::Timeout{}, {}})));
    EXPECT_EQ(invoke_handle_status(running), invoke_status::Cancelled);
  });
}

}  // namespace
}  // namespace vey
