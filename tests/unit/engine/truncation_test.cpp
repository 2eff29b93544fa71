// Answers cut off by the output token limit.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "loop_fixtures.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using namespace test;
using E = Types::event;
using P = Engine::on_max_tokens_policy;
using Strings = std::vector<std::string>;

// Runs scripted model answers through the engine and checks what it does with one that ends with
// finish reason Max_tokens. A test queues answers in a Script, directly or through a Harness, runs
// an agent under a policy, then compares the number of calls, the final text or error and, in some
// tests, the conversation. Continue joins further pieces to the first, Return_partial keeps what
// came, and Retry sends the request again. Queued answers are used in order, so the call count
// shows how far the engine went.
const std::string kLong(600, 'x');  // a continuation piece long enough to go on

Types::llm_response cut(std::string text) { return answer(std::move(text), finish_reason::Max_tokens); }

// A policy of nullopt leaves the choice to the engine, which decides by whether the agent has
// tools. The chunk limit works the same way.
Engine::agent_config with_policy(std::optional<P> policy, std::optional<std::int64_t> chunks = std::nullopt) {
  auto a = agent("a");
  a.on_max_tokens = policy;
  a.max_continuation_chunks = chunks;
  return a;
}

// An explicit setting wins over the default. Without tools the defaults are Continue and the
// largest int64, in effect no limit; with one tool they are Return_partial and 3.
TEST(Truncation, PolicyResolution) {
  const std::vector<Types::tool_descriptor> none, some{tool("t")};
  EXPECT_EQ(Engine::resolve_on_max_tokens(none, agent("a")), P::Continue);
  EXPECT_EQ(Engine::resolve_on_max_tokens(some, agent("a")), P::Return_partial);
  EXPECT_EQ(Engine::resolve_on_max_tokens(some, with_policy(P::Retry)), P::Retry);
  EXPECT_EQ(Engine::resolve_max_continuation_chunks(none, agent("a")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Engine::resolve_max_continuation_chunks(some, agent("a")), 3);
  EXPECT_EQ(Engine::resolve_max_continuation_chunks(none, with_policy(std::nullopt, 1)), 1);
}

TEST(Truncation, ContinueStitchesThePieces) {
  struct Case {
    const char* name;
    // Counts the first answer as a piece: a limit of 3 allows two continuations, so the piece
    // "never" stays unused, and a limit of 1 allows none.
    std::int64_t chunk_limit;
    std::vector<Types::llm_response> continuations;
    std::size_t want_calls;  // continuation calls made
    // Pieces are joined as they came, without trimming: "start" and "  short  " give "start  short
    // ".
    std::string want_text;
    // Stop once a piece ends for a reason other than the token limit, even a content filter;
    // Max_tokens when the engine gave up while the text was still cut.
    finish_reason want_finish;
  };
  const Case cases[] = {
      {"limit of 3 pieces", 3, {cut(kLong), cut(kLong), cut("never")}, 2, "start" + kLong + kLong,
       finish_reason::Max_tokens},
      {"a piece ending the answer", 10, {cut(kLong), answer("end")}, 2, "start" + kLong + "end", finish_reason::Stop},
      {"a content filter ends it too", 10, {answer("end", finish_reason::Content_filter)}, 1, "startend",
       finish_reason::Stop},
      {"a short piece stops", 10, {cut("  short  "), cut(kLong)}, 1, "start  short  ", finish_reason::Max_tokens},
      {"limit of 1: no continuation", 1, {cut(kLong)}, 0, "start", finish_reason::Max_tokens},
      {"a failed continuation keeps what came", 10, {}, 1, "start", finish_reason::Max_tokens},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.then(cut("start"));
    // With an empty list the script holds only the first answer, so the continuation call fails.
    // It still counts as a call, and the run succeeds with "start".
    for (const auto& r : c.continuations) script.then(r);
    Tool_registry registry;
    auto r = run({}, with_policy(P::Continue, c.chunk_limit), "go", script, registry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(script.calls(), 1 + c.want_calls);
    EXPECT_EQ(r->response.text, c.want_text);
    EXPECT_EQ(r->response.finish_reason, c.want_finish);
    // One assistant message holds the whole text; the exchanges are gone.
    EXPECT_EQ(transcript(r->conversation), (Strings{"System:You are a.", "User:go", "Assistant:" + c.want_text}));
    // Request 1 is the first continuation. With no continuation there is no such request to index.
    if (c.want_calls > 0) {
      EXPECT_EQ(transcript(script.requests()[1]).back(),
                "User:Continue from where your previous response stopped. Do not repeat previous content.");
    }
  }
}

TEST(Truncation, ContinuationStopsAtHalfTheTimeLimit) {
  Script script;
  script.then(cut("start"));
  // Ten pieces are queued so that the script cannot run dry and end the run by itself. Each takes
  // 150 ms, more than the 0.1 s budget but less than the whole 0.2 s limit, so the run still
  // succeeds.
  for (int k = 0; k < 10; ++k) {
    script.then_do([](const Types::conversation&) -> Result<Types::llm_response> {
      std::this_thread::sleep_for(150ms);
      return cut(kLong);
    });
  }
  Tool_registry registry;
  // The chunk limit stays unset, which leaves time as the reason to stop.
  auto a = with_policy(P::Continue);
  a.max_execution_time = 0.2;  // budget 0.1 s: one continuation call
  auto r = run({}, a, "go", script, registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(script.calls(), 2u);
  EXPECT_EQ(r->response.text, "start" + kLong);
}

// A cut answer with text is kept under Return_partial, while one that is missing or only spaces is
// asked for again, whatever the policy in these rows.
TEST(Truncation, ReturnPartialAndResends) {
  struct Case {
    const char* name;
    std::optional<P> policy;
    std::vector<Types::tool_descriptor> tools;
    Types::llm_response first;
    std::size_t want_calls;
    std::string want_text;
  };
  const Case cases[] = {
      {"return partial", P::Return_partial, {}, cut("part"), 1, "part"},
      {"with tools: return partial by default", std::nullopt, {tool("t")}, cut("part"), 1, "part"},
      {"retry asks again", P::Retry, {}, cut("part"), 2, "whole"},
      {"no text: asked again", P::Return_partial, {}, cut("  "), 2, "whole"},
      {"no text under continue: asked again", P::Continue, {}, answer(std::nullopt, finish_reason::Max_tokens), 2,
       "whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // Both answers are queued in every case; the call count tells whether the second was fetched.
    script.then(c.first).then(answer("whole"));
    Tool_registry registry;
    auto a = with_policy(c.policy);
    a.tools = c.tools;
    auto r = run({}, a, "go", script, registry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(script.calls(), c.want_calls);
    EXPECT_EQ(r->response.text, c.want_text);
    EXPECT_EQ(transcript(r->conversation).back(), "Assistant:" + c.want_text);
    // System, user and assistant: a cut answer that was asked for again must leave no message
    // behind.
    EXPECT_EQ(r->conversation.messages.size(), 3u);
  }
}

// A resend uses up an iteration, so two cut answers exhaust a limit of 2 and the run fails. The
// error mentions truncated output for Retry with text, but not for Continue with an empty answer.
TEST(Truncation, ResendingStopsAtTheIterationLimit) {
  struct Case {
    P policy;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {P::Retry, "part", "Max iterations exceeded with truncated output"},
      {P::Continue, "", "Max iterations exceeded"},
  };
  for (const auto& c : cases) {
    Script script;
    script.then(cut(c.text)).then(cut(c.text));
    Tool_registry registry;
    auto a = with_policy(c.policy);
    a.max_iterations = 2;
    auto r = run({}, a, "go", script, registry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category(error_category::Internal{c.want}));
    EXPECT_EQ(script.calls(), 2u);
  }
}

// Regression: an answer truncated again and again was resent until the
// iteration limit (a million requests by default).
TEST(Truncation, UnchangedResendsStopAfterThree) {
  for (P policy : {P::Retry, P::Return_partial}) {
    Harness h;
    // Return_partial would accept "part" at once, so it needs an empty answer to be driven into
    // resending.
    for (int k = 0; k < 10; ++k) h.script.then(cut(policy == P::Retry ? "part" : ""));
    Tool_registry registry;
    auto r = h.run(with_policy(policy), registry);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error,
              error_category(error_category::Internal{"Max iterations exceeded with truncated output"}));
    // The first request and three unchanged resends; six of the ten queued answers stay unused.
    EXPECT_EQ(h.script.calls(), 4u);
    // One event per truncated answer, naming its request.
    auto truncated = h.events.of<E::Llm_response_truncated>();
    auto sent = h.events.of<E::Llm_request_sent>();
    ASSERT_EQ(truncated.size(), 4u);
    EXPECT_EQ(truncated[3].task_id, sent[3].task_id);
    EXPECT_EQ(truncated[3].finish_reason, finish_reason::Max_tokens);
  }
  // A changed request in between starts the count again.
  Harness h;
  auto follow_ups = Steering_queue::create();
  // These three and the next answer use up the first request and its three resends. The follow-up
  // queued during the fourth call changes the request, so calls 5 to 8 are a new request with
  // three resends, the last of which brings "whole".
  for (int k = 0; k < 3; ++k) h.script.then(cut("part"));
  h.script.then_do([&](const Types::conversation&) -> Result<Types::llm_response> {
    follow_ups->enqueue("more");
    return cut("part");
  });
  for (int k = 0; k < 3; ++k) h.script.then(cut("part"));
  h.script.then(answer("whole"));
  Tool_registry registry;
  h.options.follow_up_queue = follow_ups;
  auto r = h.run(with_policy(P::Retry), registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(h.script.calls(), 8u);
}

// Regression: the kept answer was placed after the follow-up texts drained
// with it (and, under Continue, stored twice).
TEST(Truncation, KeptAnswerComesBeforeTheFollowUps) {
  for (P policy : {P::Return_partial, P::Continue}) {
    Script script;
    auto follow_ups = Steering_queue::create();
    // Enqueuing from inside the call makes the follow-up wait while the cut answer is still on its
    // way, so the engine has both to place.
    script.then_do([&](const Types::conversation&) -> Result<Types::llm_response> {
      follow_ups->enqueue("later");
      return cut("part");
    });
    script.then(answer("rest"));
    Tool_registry registry;
    Engine::run_options options;
    options.follow_up_queue = follow_ups;
    auto r = run(options, with_policy(policy), "go", script, registry);
    ASSERT_TRUE(r.has_value());
    // Continue fetches "rest" and joins it into the same message. Return_partial keeps "part"
    // alone, and the transcript ends with the follow-up, without an answer to it.
    const std::string kept = policy == P::Continue ? "partrest" : "part";
    EXPECT_EQ(transcript(r->conversation), (Strings{"System:You are a.", "User:go", "Assistant:" + kept, "User:later"}));
  }
}

}  // namespace
}  // namespace vey
