/*
 * Checks how engine middleware folds over a call, how execute_tool turns a handler's outcome into
 * a result, and how a guarded host callback holds its lock. Results are compared as whole values,
 * so category, text, retry flag and details all have to match. Most execute_tool tests go through
 * Exec, which opens a scope, makes a token in it and runs one handler. With a time limit the
 * answer can come while the handler is still running, and the closing scope joins that handler, so
 * whatever a handler captures by reference has to outlive the scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/engine/host_callback_lock.hpp"
#include "core/engine/tool_execution.hpp"
#include "loop_fixtures.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test::H;
using test::Log_capture;
using Types::error_category;

// `count` has to be present and an integer, which gives two distinct failures: {} fails at
// /required, and {"count": "five"} fails at /count.
Json schema_with_count() {
  return Json::object({{"type", "object"},
                       {"required", Json::array({"count"})},
                       {"properties", Json::object({{"count", Json::object({{"type", "integer"}})}})}});
}

// The hook keeps the call's id and name but ignores its arguments, so the handler's input is the
// same whatever the test passed in. The arguments are captured by value because the hook is used
// after this function returns.
Engine::middleware rewrite_arguments(Json arguments) {
  Engine::middleware m;
  m.name = "rewrite";
  m.before_tool = [arguments](const Types::tool_call& c) -> std::optional<Types::tool_call> {
    return Types::tool_call{c.id, c.name, arguments};
  };
  return m;
}

// execute_tool in a scope of its own (the timed-out handler's home).
struct Exec {
  // The name "count" turns up in the progress, error and log texts, so the expected strings below
  // depend on it.
  Types::tool_descriptor descriptor = test::tool("count", schema_with_count());
  std::vector<Engine::middleware> chain;
  // In seconds; left empty, the handler runs without a time limit.
  std::optional<double> timeout;
  // Grows over every run of the same Exec and is not cleared, so a test that compares it needs a
  // new Exec for each case.
  std::vector<std::string> progress;
  // Cancels the token before execute_tool is entered, so the call starts out cancelled.
  bool flag_token_first = false;

  // Returns only after the scope has closed. A handler that outlasts its time limit is therefore
  // joined before the caller sees the result, and a test that wants to look in between has to open
  // the scope itself.
  H run(const tool_handler& handler, const Json& input) {
    return Scope::run([&](Scope& scope) {
      auto token = Cancellation::create_token(scope);
      if (flag_token_first) Cancellation::request_cancel(token);
      return Engine::execute_tool(token, descriptor, handler, input, chain,
                                  [this](std::string_view t) { progress.emplace_back(t); }, "call-1", timeout);
    });
  }
};

tool_handler echo() {
  return [](const Json& input, const Cancellation::token&) -> H { return H::Success{input}; };
}

TEST(Engine_middleware, ChainsFoldInListOrder) {
  Engine::middleware first, second;
  first.before_llm = [](const Types::conversation& c) -> std::optional<Types::conversation> {
    return Engine::add_user_feedback(c, "first");
  };
  second.before_llm = [](const Types::conversation& c) -> std::optional<Types::conversation> {
    // Checking inside the hook shows that the second hook is handed the first one's output, not
    // the empty conversation the chain began with.
    EXPECT_EQ(test::transcript(c).back(), "User:first");
    return Engine::add_user_feedback(c, "second");
  };
  // The middleware in the middle has no hooks set and has to be passed over without breaking the
  // chain.
  EXPECT_EQ(test::transcript(Engine::apply_before_llm({first, Engine::middleware{}, second}, {})),
            (std::vector<std::string>{"User:first", "User:second"}));

  // on_error: the first hook that answers decides; later ones are not asked.
  int asked = 0;
  // An empty answer passes the error on to the next hook; a result ends the chain. `never` fails
  // the test if it is reached at all.
  Engine::middleware silent, decides, never;
  silent.on_error = [&](const Types::conversation&, const error_category&) -> std::optional<H> {
    ++asked;
    return std::nullopt;
  };
  decides.on_error = [&](const Types::conversation&, const error_category&) -> std::optional<H> {
    ++asked;
    return H::Success{Json("decided")};
  };
  never.on_error = [&](const Types::conversation&, const error_category&) -> std::optional<H> {
    ADD_FAILURE() << "asked after the chain was decided";
    return std::nullopt;
  };
  // Consulted only when no hook in the chain has answered.
  const auto fallback = [](const error_category& e) -> H { return H::Error{e, "fallback", false, {}}; };
  EXPECT_EQ(Engine::apply_on_error({silent, decides, never}, {}, error_category::Timeout{}, fallback),
            H(H::Success{Json("decided")}));
  // Checked before the next call, which asks `silent` once more and brings the count to 3.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Engine::apply_on_error({silent}, {}, error_category::Timeout{}, fallback),
            H(H::Error{error_category::Timeout{}, "fallback", false, {}}));

  // after_tool: every hook sees the call unchanged and the latest result.
  Engine::middleware a, b;
  // The result starts as 0 and `a` makes it 1. `b` has to see that 1, and its empty answer keeps
  // the latest result rather than going back to 0.
  a.after_tool = [](const Types::tool_call&, const H&) -> std::optional<H> { return H::Success{Json(1)}; };
  b.after_tool = [](const Types::tool_call& c, const H& r) -> std::optional<H> {
    EXPECT_EQ(c.name, "t");
    EXPECT_EQ(r, H(H::Success{Json(1)}));
    return std::nullopt;
  };
  EXPECT_EQ(Engine::apply_after_tool({a, b}, test::call("1", "t"), H::Success{Json(0)}), H(H::Success{Json(1)}));
}

// The progress lists tell the two input checks apart. Input that is bad from the start is refused
// before anything is reported, so its list is empty. Arguments spoilt by before_tool are found
// only after "Starting tool count", so that list ends in "failed". Handlers that must not run
// throw, which would yield a crash result instead of the expected schema error.
TEST(Engine_execute_tool, InputChecksAndResults) {
  struct Case {
    const char* name;
    Json input;
    std::vector<Engine::middleware> chain;
    std::optional<Json> output_schema;
    tool_handler handler;
    H want;
    std::vector<std::string> progress;
  };
  // The reason stands bare in the category and with a prefix in the message. An output violation
  // has its own message and a detail entry, so that case is written out in full.
  const auto schema_error = [](std::string why) -> H {
    return H::Error{error_category::Invalid_input{why}, "Schema mismatch: " + why, false, {}};
  };
  const Case cases[] = {
      {"valid input runs the handler", Json::object({{"count", 2}}), {}, std::nullopt, echo(),
       H::Success{Json::object({{"count", 2}})}, {"Starting tool count", "Tool count succeeded"}},
      {"invalid input: no progress, no handler", Json::object(), {}, std::nullopt,
       [](const Json&, const Cancellation::token&) -> H { throw std::logic_error("must not run"); },
       schema_error("at /required: missing required fields: count"), {}},
      {"rewritten arguments reach the handler", Json::object({{"count", 2}}),
       {rewrite_arguments(Json::object({{"count", 5}}))}, std::nullopt, echo(),
       H::Success{Json::object({{"count", 5}})}, {"Starting tool count", "Tool count succeeded"}},
      {"rewritten arguments are checked again", Json::object({{"count", 2}}),
       {rewrite_arguments(Json::object({{"count", "five"}}))}, std::nullopt,
       [](const Json&, const Cancellation::token&) -> H { throw std::logic_error("must not run"); },
       schema_error("at /count: expected integer, got string"), {"Starting tool count", "Tool count failed"}},
      {"output schema violation", Json::object({{"count", 1}}), {},
       Json::object({{"type", "string"}}), echo(),
       H::Error{error_category::Invalid_input{"at : expected string, got object"},
                "Tool 'count' output failed schema validation", false, {{"output_schema_violation", Json(true)}}},
       {"Starting tool count", "Tool count failed"}},
      {"handoff", Json::object({{"count", 1}}), {}, std::nullopt,
       [](const Json&, const Cancellation::token&) -> H { return H::Handoff{"b", true, std::nullopt}; },
       H::Handoff{"b", true, std::nullopt}, {"Starting tool count", "Tool count handoff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec exec;
    exec.chain = c.chain;
    exec.descriptor.output_schema = c.output_schema;
    std::vector<std::string> own_progress;
    // The descriptor has its own progress callback beside the one Exec passes in, and both have to
    // receive the same texts in the same order.
    exec.descriptor.progress_callback = [&](std::string_view t) { own_progress.emplace_back(t); };
    H got = exec.run(c.handler, c.input);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(exec.progress, c.progress);
    EXPECT_EQ(own_progress, c.progress);
  }
}

TEST(Engine_execute_tool, AfterToolSeesTheRewrittenCallAndCanReplaceARecheckFailure) {
  Exec exec;
  Engine::middleware after;
  // The input was {"count": 1}, but the hook has to see the rewritten "x" along with the error
  // that the second check made of it. Its Success then replaces that error as the final result.
  after.after_tool = [](const Types::tool_call& c, const H& r) -> std::optional<H> {
    EXPECT_EQ(c.arguments, Json::object({{"count", "x"}}));
    EXPECT_TRUE(std::holds_alternative<H::Error>(r));
    return H::Success{Json("repaired")};
  };
  exec.chain = {rewrite_arguments(Json::object({{"count", "x"}})), after};
  EXPECT_EQ(exec.run(echo(), Json::object({{"count", 1}})), H(H::Success{Json("repaired")}));
}

TEST(Engine_execute_tool, HandlerFailuresBecomeResults) {
  Log_capture errors(Log::Level::Error);
  Exec exec;
  // Takes a factory instead of an exception object, so each call throws a fresh one of its exact
  // type, and the type is what decides how execute_tool treats it.
  const auto thrower = [](auto make) -> tool_handler {
    return [make](const Json&, const Cancellation::token&) -> H { throw make(); };
  };
  EXPECT_EQ(exec.run(thrower([] { return std::runtime_error("boom"); }), Json::object({{"count", 1}})),
            H(H::Error{error_category::Internal{"tool count raised: boom"}, "Tool handler crashed: boom", false, {}}));
  // Cancellation raised by a handler is its failure too.
  EXPECT_EQ(exec.run(thrower([] { return Cancelled(); }), Json::object({{"count", 1}})),
            H(H::Error{error_category::Internal{"tool count raised: cancelled"}, "Tool handler crashed: cancelled",
                       false, {}}));
  // Read before the runs below, so it covers just the two crashes above.
  EXPECT_EQ(errors.taken(), (std::vector<std::string>{"[engine] tool count raised: boom",
                                                      "[engine] tool count raised: cancelled"}));
  // The host's stream stop is not the tool's failure.
  EXPECT_THROW(exec.run(thrower([] { return Stream_cancelled(); }), Json::object({{"count", 1}})), Stream_cancelled);
  // The same under a time limit, where the handler runs on another thread.
  exec.timeout = 5.0;
  // Five seconds is far more than an immediate throw needs, so the exception decides the result
  // and not the limit.
  EXPECT_EQ(exec.run(thrower([] { return std::runtime_error("late boom"); }), Json::object({{"count", 1}})),
            H(H::Error{error_category::Internal{"tool count raised: late boom"}, "Tool handler crashed: late boom",
                       false, {}}));
}

TEST(Engine_execute_tool, TimeLimitAnswersAtTheLimitEvenWhenTheHandlerCannotStop) {
  Log_capture warnings;
  Exec exec;
  exec.descriptor.name = "slow";
  exec.timeout = 0.5;
  // Atomic because the handler sets or reads them on another thread, and declared outside the
  // scope so that they still exist while its close waits for the handler.
  std::atomic<bool> asked_to_stop{false}, flagged{false}, finished{false}, answered{false};
  // A host callback: ignores every stop request and blocks until the answer
  // is out (30 s at most).
  tool_handler stubborn = [&](const Json&, const Cancellation::token& t) -> H {
    for (int i = 0; i < 3000 && !answered; ++i) std::this_thread::sleep_for(10ms);
    asked_to_stop = current_stop_token().stop_requested();
    flagged = Cancellation::is_cancelled(t);
    finished = true;
    return H::Success{Json("late")};
  };
  H got;
  Steady::duration answered_after{};
  const auto t0 = Steady::now();
  // Opens the scope here instead of using Exec::run, because the test has to look between the
  // answer and the close, when the handler is still running.
  Scope::run([&](Scope& scope) {
    auto token = Cancellation::create_token(scope);
    got = Engine::execute_tool(token, exec.descriptor, stubborn, Json::object({{"count", 1}}), {}, {}, "c", 0.5);
    answered_after = Steady::now() - t0;
    EXPECT_FALSE(finished);
    // Has to be set before the scope closes: the close waits for the handler, which would
    // otherwise sit out its whole 30 s loop.
    answered = true;
  });
  // The scope's close joined the handler; its late result was dropped.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(asked_to_stop);
  EXPECT_TRUE(flagged);
  // Lies well between the 0.5 s limit and the handler's 30 s, so a slow machine passes but an
  // answer that waited for the handler does not.
  EXPECT_LT(answered_after, 10s);
  EXPECT_EQ(got, H(H::Error{error_category::Timeout{},
                            "Tool 'slow' exceeded tool_timeout of 0.5s",
                            true,
                            {{"tool_timeout_seconds", Json(0.5)}, {"tool", Json("slow")}}}));
  EXPECT_EQ(warnings.taken(), (std::vector<std::string>{"[engine] tool slow timed out after 0.5s"}));
}

TEST(Engine_execute_tool, CooperativeHandlerStopsAtTheLimitAndFlaggedTokenCancels) {
  Exec exec;
  exec.timeout = 0.2;
  std::atomic<bool> stopped{false};
  tool_handler waits = [&](const Json&, const Cancellation::token&) -> H {
    try {
      // The stop request at the limit ends this sleep early by throwing Cancelled. The line after
      // the try block is reached only if the full 30 s go by.
      sleep_for(current_stop_token(), 30s);
    } catch (const Cancelled&) {
      stopped = true;
      throw;
    }
    return H::Success{Json("never")};
  };
  const auto t0 = Steady::now();
  H got = exec.run(waits, Json::object({{"count", 1}}));
  EXPECT_LT(Steady::now() - t0, 10s);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(std::holds_alternative<H::Error>(got));
  EXPECT_TRUE(std::get<H::Error>(got).retryable);

  // A token cancelled beforehand gives the Timeout category too, but with a "cancelled" text and
  // no retry, whereas running into the limit is retryable.
  exec.flag_token_first = true;
  EXPECT_EQ(exec.run(waits, Json::object({{"count", 1}})),
            H(H::Error{error_category::Timeout{}, "Tool 'count' cancelled", false, {}}));
}

TEST(Host_callback_lock, HandlerLeftBehindKeepsTheLockUntilItReturns) {
  auto lock = Host_callback_lock::create();
  std::atomic<bool> first_done{false};
  tool_handler slow = Host_callback_lock::guard(lock, [&](const Json&, const Cancellation::token&) -> H {
    std::this_thread::sleep_for(800ms);
    first_done = true;
    return H::Success{Json(1)};
  });
  // The lock is tried inside the scope, since after the close the handler is joined and first_done
  // would be true whatever the lock did.
  Scope::run([&](Scope& scope) {
    auto token = Cancellation::create_token(scope);
    // The limit is 0.1 s and the handler sleeps 0.8 s, so this returns with about 0.7 s of the
    // handler still to run.
    auto r = Engine::execute_tool(token, test::tool("slow"), slow, Json::object(), {}, {}, "c", 0.1);
    EXPECT_TRUE(std::holds_alternative<H::Error>(r));
    // The next host callback waits for the one still running.
    bool saw_first_done = lock->run([&] { return first_done.load(); });
    // Had the lock been released at the time limit, the callback would have run at once and read
    // false.
    EXPECT_TRUE(saw_first_done);
  });
}

}  // namespace
}  // namespace vey
