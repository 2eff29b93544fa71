// Http_client's timeouts around an action.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "fake_server.hpp"
#include "platform/fiber.hpp"
#include "net/http_timeout.hpp"
#include "providers/http_client.hpp"

namespace vey::Http_client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The status is 0 because a timeout has no HTTP status to report. Tests compare whole failures, so
// kind, status and text must all match.
Http_failure timed_out(std::string message) { return {Http_failure::Kind::Timed_out, 0, std::move(message)}; }

class Http_timeouts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is installed again for each test because NoTimerBeforeAClockIsInstalled takes it
    // away, and without a clock no timeout fires.
    set_clock();
    set_request_timeout(10.0);
  }
  void TearDown() override {
    set_clock();
    // The request timeout outlives a test, so a short value such as 0.05 must not leak into
    // whatever runs next in the same process.
    set_request_timeout(60.0);
  }
};

// What an action saw of its own run.
struct Seen {
  // TimeIsUp compares this with its own thread, which pins down that an action runs on the
  // caller's thread.
  std::thread::id thread;
  bool cancelled = false;
};

// Waits up to 10 s on the action's stop token.
void wait_long(Seen& seen) {
  seen.thread = std::this_thread::get_id();
  try {
    sleep_for(current_stop_token(), std::chrono::seconds(10));
  } catch (const Cancelled&) {
    seen.cancelled = true;
    // Swallowing the exception here would let the action end normally, as if it had not been
    // stopped.
    throw;
  }
}

TEST_F(Http_timeouts, ActionFinishingFirstGivesItsResult) {
  using Result = std::expected<int, Http_failure>;
  const Http_failure own{Http_failure::Kind::Network, 0, "reset"};
  struct Case {
    std::string_view name;
    std::function<Result()> call;
    Result want;
  };
  // The failure type is part of every wrapper's result. An action that already returns an expected
  // is passed through flat, so Result(8) compares equal to a plain 8 and not to an expected inside
  // an expected.
  const Case cases[] = {
      {"request timeout", [] { return with_timeout([] { return 7; }); }, 7},
      {"own seconds", [] { return with_timeout_for(5.0, [] { return 7; }); }, 7},
      {"idle",
       [] {
         return with_idle_timeout([](Activity active) {
           active();
           return 7;
         });
       },
       7},
      {"an expected result is not nested", [] { return with_timeout([] { return Result(8); }); }, 8},
      {"the action's own failure passes",
       [&] { return with_timeout_for(5.0, [&] { return Result(std::unexpected(own)); }); }, std::unexpected(own)},
  };
  for (const auto& c : cases) {
    auto start = Clock::now();
    EXPECT_EQ(c.call(), c.want) << c.name;
    // Two seconds lies well below the 5 and 10 second limits in use, so a wrapper that waited for
    // its timer to run out would fail here.
    EXPECT_LT(seconds_since(start), 2.0) << c.name;
  }
  // An action without a result gives expected<void, ...>, so only success can be checked.
  std::expected<void, Http_failure> done = with_idle_timeout([](Activity) {});
  EXPECT_TRUE(done.has_value());
}

TEST_F(Http_timeouts, TimeIsUp) {
  struct Case {
    std::string_view name;
    double request_timeout;
    std::function<std::expected<void, Http_failure>(Seen&)> call;
    std::string message;
    double at_least;
  };
  // The messages show whole seconds, rounded half to even: 0.5 gives 0, 2.5 gives 2 and 0.6 gives
  // 1. at_least sits a little below the limit to allow for timer precision.
  const Case cases[] = {
      {"request timeout", 0.3, [](Seen& s) { return with_timeout([&] { wait_long(s); }); },
       "HTTP request timed out after 0s", 0.25},
      {"text shows the request timeout as it is when the time is up", 0.3,
       [](Seen& s) {
         return with_timeout([&] {
           // The running timer keeps the 0.3 s it started with, while the message reads the
           // setting again at the end. The call therefore stops early but reports 2s.
           set_request_timeout(2.5);
           wait_long(s);
         });
       },
       "HTTP request timed out after 2s", 0.25},
      {"own seconds, half to even", 10.0, [](Seen& s) { return with_timeout_for(0.5, [&] { wait_long(s); }); },
       "HTTP request timed out after 0s", 0.45},
      {"own seconds, zero", 10.0, [](Seen& s) { return with_timeout_for(0.0, [&] { wait_long(s); }); },
       "HTTP request timed out after 0s", 0.0},
      {"idle, no activity", 0.6, [](Seen& s) { return with_idle_timeout([&](Activity) { wait_long(s); }); },
       "HTTP stream timed out after 1s of inactivity", 0.55},
      {"idle, activity then silence", 0.6,
       [](Seen& s) {
         return with_idle_timeout([&](Activity active) {
           // The calls come 200 ms apart, inside the 0.6 s limit, so the loop completes and
           // wait_long is reached. Without them the time would be up at 0.6 s, below this case's
           // at_least of 1.1.
           for (int i = 0; i < 3; ++i) {
             active();
             sleep_for(current_stop_token(), milliseconds(200));
           }
           wait_long(s);
         });
       },
       "HTTP stream timed out after 1s of inactivity", 1.1},
  };
  for (const auto& c : cases) {
    set_request_timeout(c.request_timeout);
    Seen seen;
    auto start = Clock::now();
    auto got = c.call(seen);
    double took = seconds_since(start);
    EXPECT_EQ(got, std::unexpected(timed_out(c.message))) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    // The largest ceiling is 4.1 s, still far from the 10 s that wait_long would take, so the wait
    // must have been cut short.
    EXPECT_LT(took, c.at_least + 3.0) << c.name;
    // The flag is already set when the wrapper returns, so the action has unwound by then and its
    // references to locals stay valid. With zero seconds too, the action is started and then
    // cancelled.
    EXPECT_TRUE(seen.cancelled) << c.name;
    EXPECT_EQ(seen.thread, std::this_thread::get_id()) << c.name;
  }
}

TEST_F(Http_timeouts, ActivityKeepsTheStreamAlive) {
  set_request_timeout(0.5);
  auto start = Clock::now();
  auto got = with_idle_timeout([](Activity active) {
    EXPECT_TRUE(active);
    // Fifteen steps of 100 ms take 1.5 s, three times the 0.5 s limit, while each single gap stays
    // well below it.
    for (int i = 0; i < 15; ++i) {
      sleep_for(current_stop_token(), milliseconds(100));
      active();
    }
    return 1;
  });
  EXPECT_EQ(got, 1);
  EXPECT_GE(seconds_since(start), 1.4);
}

TEST_F(Http_timeouts, NoTimerBeforeAClockIsInstalled) {
  Http_timeout::reset_clock_for_tests();
  set_request_timeout(0.05);
  auto slow = [] {
    sleep_for(current_stop_token(), milliseconds(300));
    return 1;
  };
  // The action takes 300 ms against a limit of 50 ms, so getting 1 back shows that no timer was
  // running.
  EXPECT_EQ(with_timeout(slow), 1);
  EXPECT_EQ(with_timeout_for(0.05, slow), 1);
  EXPECT_EQ(with_idle_timeout([&](Activity active) {
              // An action can test its Activity to learn whether a timer watches it. It is true in
              // ActivityKeepsTheStreamAlive, where a clock is installed.
              EXPECT_FALSE(active);
              active();  // does nothing
              return slow();
            }),
            1);
}

TEST_F(Http_timeouts, FailuresOfTheActionAndOfTheCallerPassThrough) {
  set_request_timeout(0.3);
  // The lambda only throws, so its int result has to be spelled out. The exception must reach the
  // caller as it is, not turned into an Http_failure.
  EXPECT_THROW((void)with_timeout([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_THROW((void)with_idle_timeout([](Activity) { throw std::runtime_error("boom"); }), std::runtime_error);

  // A stop request of the caller is a cancellation, not a timeout.
  set_request_timeout(10.0);
  Seen seen;
  auto start = Clock::now();
  EXPECT_THROW(Scope::run([&](Scope& scope) {
                 scope.fork([&] { (void)with_timeout([&] { wait_long(seen); }); });
                 // This gives the forked action time to enter wait_long before the scope is
                 // failed.
                 sleep_for(scope.token(), milliseconds(200));
                 scope.fail(std::make_exception_ptr(Cancelled()));
               }),
               Cancelled);
  EXPECT_TRUE(seen.cancelled);
  // Neither the 10 s request timeout nor the 10 s sleep was waited for.
  EXPECT_LT(seconds_since(start), 3.0);
}

TEST_F(Http_timeouts, CancelsARequestInFlight) {
  test::Fake_server fake(R"({"default": {"hang": true}})");
  parsed_url url{"127.0.0.1", fake.port(), "/", false};
  std::string text = build_http_request("h", "/raw", {}, "{}");
  auto start = Clock::now();
  // The server is set to hang, so the request can end only through the timeout. The limit of 0.6 s
  // appears as 1s in the message because of the rounding.
  auto got = with_timeout_for(0.6, [&] { return do_request(url, text); });
  EXPECT_EQ(got, std::unexpected(timed_out("HTTP request timed out after 1s")));
  EXPECT_GE(seconds_since(start), 0.55);
  EXPECT_LT(seconds_since(start), 4.0);
}

}  // namespace
}  // namespace vey::Http_client
