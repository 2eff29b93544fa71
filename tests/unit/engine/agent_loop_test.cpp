/*
 * Runs the engine's agent loop against scripted model answers and checks what comes back. A test
 * queues answers in a script, registers tool handlers, runs an agent, then compares the
 * conversation (as "Role:text" strings), the published events and the number of model calls.
 * Answers are served in the order they were queued, so the order of the then calls is the order of
 * the model calls. Tests that need events go through Harness; others pass a Script and options to
 * run directly, and the last one calls Engine::run_agent with the mock provider. Handlers that may
 * run in parallel share state through atomics or a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/engine/context_manager.hpp"
#include "providers/mock_provider.hpp"
#include "loop_fixtures.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using namespace test;
using E = Types::event;
using Strings = std::vector<std::string>;

// Builds a handler that ignores its input and token. The value is captured by copy, so the handler
// can outlive the caller's variable and gives the same result however often it is called.
tool_handler returns(Json value) {
  return [value](const Json&, const Cancellation::token&) -> H { return H::Success{value}; };
}

TEST(Agent_loop, FinalAnswerWithoutTools) {
  Harness h;
  h.script.then(answer("hello"));
  Tool_registry registry;
  auto r = h.run(agent("a"), registry, "hi");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response.text, "hello");
  EXPECT_EQ(transcript(r->conversation), (Strings{"System:You are a.", "User:hi", "Assistant:hello"}));
  EXPECT_EQ(h.events.names(), (Strings{"Llm_request_sent", "Llm_response_received"}));
  // One task id for the pair, the model's name, the answer's usage.
  auto sent = h.events.of<E::Llm_request_sent>();
  auto received = h.events.of<E::Llm_response_received>();
  EXPECT_EQ(sent[0].task_id, received[0].task_id);
  EXPECT_EQ(sent[0].model, "m");
  EXPECT_EQ(received[0].usage.total_tokens, 7);
}

TEST(Agent_loop, StreamsWithAChunkCallbackAndAddsTheAppendix) {
  Script script;
  script.then(answer("streamed"));
  Tool_registry registry;
  std::vector<Types::llm_response_chunk> chunks;
  Engine::run_options options;
  // The callback keeps a reference to chunks, so the vector must live until the run has ended.
  options.on_chunk = [&](const Types::llm_response_chunk& c) { chunks.push_back(c); };
  options.host_lock = Host_callback_lock::create();
  auto context = Invoke_context::create({.system_prompt_appendix = "Be brief."});
  // The appendix travels in the current invocation context rather than in the options, so the run
  // has to happen inside with_context to see it.
  auto r = Invoke_context::with_context(context, [&] { return run(options, agent("a"), "hi", script, registry); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response.text, "streamed");
  EXPECT_EQ(chunks.size(), 1u);
  // The appendix follows the agent's own prompt after one blank line, within the same system
  // message.
  EXPECT_EQ(transcript(script.requests()[0])[0], "System:You are a.\n\nBe brief.");
}

TEST(Agent_loop, SequentialToolBatchWithExactEvents) {
  Harness h;
  // Three calls with three fates: "ok" succeeds, "broken" returns an error, and "missing" has
  // neither a handler nor an entry in the agent's tools. The second answer shows that failed calls
  // don't end the run.
  h.script.then(calls_answer({call("c1", "ok"), call("c2", "broken"), call("c3", "missing")})).then(answer("done"));
  Tool_registry registry;
  registry.replace("ok", returns(Json::object({{"n", 1}})));
  registry.replace("broken", [](const Json&, const Cancellation::token&) -> H {
    return H::Error{error_category::External_failure{"down"}, "service down", true, {}};
  });
  auto r = h.run(agent("a", {tool("ok"), tool("broken")}), registry);
  ASSERT_TRUE(r.has_value());
  // A failed call still gets a tool message, so the model sees one reply per call, in call order.
  // The text is the error's message, not its category.
  EXPECT_EQ(transcript(r->conversation), (Strings{"System:You are a.", "User:go", "Assistant:", "Tool:{\"n\":1}",
                                                  "Tool:service down", "Tool:Tool not found", "Assistant:done"}));
  // Each Tool_invoked is followed by its own outcome before the next call begins, which is what
  // makes this batch sequential.
  EXPECT_EQ(h.events.names(), (Strings{"Llm_request_sent", "Llm_response_received", "Tool_invoked", "Tool_completed",
                                     "Tool_invoked", "Tool_failed", "Tool_invoked", "Tool_failed",
                                     "Llm_request_sent", "Llm_response_received"}));
  auto failed = h.events.of<E::Tool_failed>();
  // Index 1 is the unknown tool, since "broken" failed first. The event names the tool, while the
  // message sent to the model says just "Tool not found".
  EXPECT_EQ(failed[1].error, error_category(error_category::Invalid_input{"Tool not found: missing"}));
  EXPECT_EQ(h.events.of<E::Tool_completed>()[0].result_preview, "{\"n\":1}");
  // The tools are sent with every request.
  EXPECT_EQ(h.script.tool_names_sent()[1], (Strings{"ok", "broken"}));
}

// Runs one "echo" call under different hooks. The handler returns its input, so an untouched call
// gives back {"text":"in"} and a hook's change shows up as different text.
TEST(Agent_loop, ToolCallOutcomes) {
  const std::string long_text(600, 'x');
  struct Case {
    const char* name;
    std::vector<Hook::tool_call_hook> hooks;
    bool registered = true;
    std::string want_message;
    // Empty means that the tool call ends without an outcome event, so the next model request
    // stands in its place.
    std::string want_event;
    std::optional<std::string> want_preview{};
  };
  const auto block = [](const Hook::hook_context&) -> Hook::hook_decision {
    return Hook::hook_decision::Block{"not today"};
  };
  const auto modify = [](const Hook::hook_context&) -> Hook::hook_decision {
    return Hook::hook_decision::Modify{Json::object({{"text", "from hook"}})};
  };
  // The exception must not escape the run: the case below expects it as the text of a tool
  // message, with the tool's name and the exception's what().
  const auto crash = [](const Hook::hook_context&) -> Hook::hook_decision { throw std::runtime_error("hook fell"); };
  const Case cases[] = {
      {"allowed", {}, true, "{\"text\":\"in\"}", "Tool_completed", "{\"text\":\"in\"}"},
      {"blocked", {block}, true, "Blocked by hook: not today", "Tool_failed"},
      {"modified", {modify}, true, "{\"text\":\"from hook\"}", "Tool_completed", "{\"text\":\"from hook\"}"},
      {"hook crashed", {crash}, true, "Tool 'echo' invocation crashed: hook fell", ""},
      {"no handler", {}, false, "Handler not registered", "Tool_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script.then(calls_answer({call("c1", "echo", Json::object({{"text", "in"}}))})).then(answer("done"));
    Tool_registry registry;
    if (c.registered) registry.replace("echo", [](const Json& in, const Cancellation::token&) -> H { return H::Success{in}; });
    // Without hooks the option is left as the harness set it, so the plain cases don't pass an
    // empty list.
    if (!c.hooks.empty()) h.options.tool_call_hooks = c.hooks;
    auto r = h.run(agent("a", {tool("echo")}), registry);
    ASSERT_TRUE(r.has_value());
    // Index 3 is the tool's reply, after the system, user and assistant messages.
    EXPECT_EQ(transcript(r->conversation)[3], "Tool:" + c.want_message);
    auto names = h.events.names();
    // The first model call publishes events 0 and 1, and one more event precedes the outcome at
    // index 3. For the crashed hook that place is already taken by the second model request.
    EXPECT_EQ(names[3], c.want_event.empty() ? "Llm_request_sent" : c.want_event);
    if (c.want_preview) {
      EXPECT_EQ(h.events.of<E::Tool_completed>()[0].result_preview, c.want_preview);
    }
  }
  // Blocked calls fail as Permission_denied naming the tool.
  Harness h;
  h.script.then(calls_answer({call("c1", "echo")})).then(answer("done"));
  Tool_registry registry;
  h.options.tool_call_hooks = std::vector<Hook::tool_call_hook>{block};
  ASSERT_TRUE(h.run(agent("a", {tool("echo")}), registry));
  // The hook's reason "not today" goes to the model in the tool message; the event carries the
  // error category with the tool's name instead.
  EXPECT_EQ(h.events.of<E::Tool_failed>()[0].error, error_category(error_category::Permission_denied{"tool 'echo'"}));
}

TEST(Agent_loop, ResultPreviewIsCutAfter500Bytes) {
  for (std::size_t length : {498u, 600u}) {  // with its quotes: 500 bytes, 602 bytes
    Harness h;
    h.script.then(calls_answer({call("c1", "t")})).then(answer("done"));
    Tool_registry registry;
    // The result is a JSON string, so its serialized form has two more bytes than length: 498
    // gives exactly 500, the longest preview that stays whole.
    registry.replace("t", returns(Json(std::string(length, 'x'))));
    ASSERT_TRUE(h.run(agent("a", {tool("t")}), registry));
    const std::string full = "\"" + std::string(length, 'x') + "\"";
    // For 600 the cut keeps the opening quote and 499 x's, and the closing quote is lost. The
    // total in the suffix is written out for that length, so a new length above 498 needs its own
    // number here.
    const std::string want = full.size() <= 500 ? full : full.substr(0, 500) + "... (602 bytes total)";
    EXPECT_EQ(h.events.of<E::Tool_completed>()[0].result_preview, want);
  }
}

TEST(Agent_loop, ParallelBatchRunsEveryCallAtOnceAndKeepsCallOrder) {
  Script script;
  script.then(calls_answer({call("c1", "t", Json::object({{"k", 1}})), call("c2", "t", Json::object({{"k", 2}})),
                            call("c3", "t", Json::object({{"k", 3}}))}))
      .then(answer("done"));
  Tool_registry registry;
  // Atomic because the three handlers raise and read it from different threads.
  std::atomic<int> started{0};
  // Each call waits until all three have started: only a parallel batch ends.
  registry.replace("t", [&](const Json& in, const Cancellation::token&) -> H {
    ++started;
    // The deadline makes a sequential run fail instead of hang. There the first call would wait 10
    // seconds with started at 1 and return "alone", the second likewise with started at 2, and
    // just the third would return "together".
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The later calls finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * (4 - in.find("k")->as_int())));
    // The sleep before this is 90 ms for k = 1, 60 ms for k = 2 and 30 ms for k = 3, so the
    // results tend to become ready in the reverse of call order.
    return H::Success{Json(started.load() == 3 ? "together" : "alone")};
  });
  Engine::run_options options;
  options.parallel_tool_execution = true;
  auto context = Invoke_context::create({.session_id = "s-1"});
  std::vector<std::string> sessions;
  std::mutex m;
  options.on_tool_progress = [&](std::string_view) {
    // Progress is reported from the threads of parallel calls, so the vector needs the lock.
    std::lock_guard l(m);
    // Read inside the callback, on the thread that reports, because that is where a context that
    // wasn't passed along would be absent and "none" recorded.
    auto c = Invoke_context::get_current();
    sessions.push_back(c ? c->session_id : "none");
  };
  auto r = Invoke_context::with_context(context, [&] { return run(options, agent("a", {tool("t")}), "go", script, registry); });
  ASSERT_TRUE(r.has_value());
  auto t = transcript(r->conversation);
  // Messages 3 to 5 are the batch's replies; the end iterator is exclusive.
  EXPECT_EQ(Strings(t.begin() + 3, t.begin() + 6),
            (Strings{"Tool:\"together\"", "Tool:\"together\"", "Tool:\"together\""}));
  // The three texts are equal and can't show the order, so the call ids do: the first reply
  // belongs to c1 although c1 sleeps longest.
  EXPECT_EQ(r->conversation.messages[3].tool_call_id, "c1");
  EXPECT_EQ(r->conversation.messages[5].tool_call_id, "c3");
  // The invocation's context follows the calls onto their threads.
  EXPECT_EQ(sessions, Strings(6, "s-1"));
}

TEST(Agent_loop, ToolSemaphoreBoundsParallelCalls) {
  Script script;
  std::vector<Types::tool_call> calls;
  // Five calls against two permits: more than the semaphore admits at once, and an odd number, so
  // one call can be left without a partner.
  for (int k = 0; k < 5; ++k) calls.push_back(call("c" + std::to_string(k), "t"));
  script.then(calls_answer(calls)).then(answer("done"));
  Tool_registry registry;
  std::atomic<int> running{0}, most{0}, started{0};
  registry.replace("t", [&](const Json&, const Cancellation::token&) -> H {
    int now = ++running;
    ++started;
    // Raises most to now without a lock. When another thread changes most first, the failed
    // exchange loads its new value into seen and the condition is tested again. With most at 1 and
    // now at 2 the loop stores 2; if most has already reached 2, it ends without storing.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Hold the permit until a second call runs too (the last call runs
    // alone), however slowly threads start; then leave room for a third.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running < 2 && started < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(40ms);
    // Lowered before the handler returns, while the permit is still held. Were it lowered after
    // the permit's release, a new call could start first and be counted as a third.
    --running;
    return H::Success{Json(true)};
  });
  Engine::run_options options;
  options.parallel_tool_execution = true;
  // The test keeps its own share through options, so the permits can still be counted after the
  // run.
  options.tool_semaphore = std::make_shared<Semaphore>(2);
  ASSERT_TRUE(run(options, agent("a", {tool("t")}), "go", script, registry));
  // Exactly 2 checks both sides: 3 would mean that the bound was broken, 1 that the calls ran one
  // after another.
  EXPECT_EQ(most, 2);
  // Both permits are back, so finished calls leave nothing held.
  EXPECT_EQ(options.tool_semaphore->available(), 2u);
}

TEST(Agent_loop, IterationLimitWithBothEarlyStoppingMethods) {
  struct Case {
    Engine::early_stopping_method method;
    bool final_call_fails;
    std::optional<std::string> want_text;  // nullopt: the failure
  };
  // Fail and a failed final call end alike: the run reports the iteration limit, not the model's
  // "down". Generate with a working final call turns the limit into a normal result.
  const Case cases[] = {
      {Engine::early_stopping_method::Fail, false, std::nullopt},
      {Engine::early_stopping_method::Generate, false, "best effort"},
      {Engine::early_stopping_method::Generate, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h;
    // The last call's answer asks for a tool again: not run.
    h.script.then(calls_answer({call("c1", "t")}));
    if (c.final_call_fails) {
      h.script.then(std::unexpected(error_category::External_failure{"down"}));
    } else {
      h.script.then(answer("best effort", finish_reason::Tool_calls, std::vector{call("c2", "t")}));
    }
    Tool_registry registry;
    int runs = 0;
    registry.replace("t", [&](const Json&, const Cancellation::token&) -> H {
      ++runs;
      return H::Success{Json(1)};
    });
    auto a = agent("a", {tool("t")});
    // One iteration covers one model call and the tool batch it asks for, so the limit is met
    // right after the tool's result.
    a.max_iterations = 1;
    a.early_stopping_method = c.method;
    auto r = h.run(a, registry);
    // Stays at 1 in the Generate case too, where the final answer asks for c2.
    EXPECT_EQ(runs, 1);
    if (c.want_text) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->response.text, c.want_text);
      auto t = transcript(r->conversation);
      // The final call is prompted by an extra user message, which stays in the conversation just
      // before the answer.
      EXPECT_EQ(t[t.size() - 2], "User:Based on the work done so far, provide your best final answer.");
      EXPECT_EQ(t.back(), "Assistant:best effort");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, error_category(error_category::Internal{"Max iterations exceeded"}));
      // The error carries the conversation so far. It ends with the tool's result, so the prompt
      // for a final answer is not left behind when that call fails.
      EXPECT_EQ(transcript(r.error().conversation).back(), "Tool:1");
    }
    // The final call publishes nothing.
    EXPECT_EQ(h.events.of<E::Llm_request_sent>().size(), 1u);
    // With Fail the second scripted answer is never asked for. With Generate the script counts two
    // calls although one request event was published.
    EXPECT_EQ(h.script.calls(), c.method == Engine::early_stopping_method::Fail ? 1u : 2u);
  }
}

TEST(Agent_loop, TimeLimitIsCheckedAtEachIteration) {
  Script script;
  script.then(calls_answer({call("c1", "slow")}));
  Tool_registry registry;
  registry.replace("slow", [](const Json&, const Cancellation::token&) -> H {
    // Outlasts the limit of 0.5 seconds set below. The handler isn't interrupted; the run notices
    // the elapsed time when it is about to start the next iteration.
    std::this_thread::sleep_for(700ms);
    return H::Success{Json(1)};
  });
  auto a = agent("a", {tool("slow")});
  // Room for a slow start on a loaded machine before the first call.
  a.max_execution_time = 0.5;
  auto r = run({}, a, "go", script, registry);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, error_category(error_category::Timeout{}));
  // The time is checked before the model is called again, so the single scripted answer is enough.
  EXPECT_EQ(script.calls(), 1u);
}

TEST(Agent_loop, ContextOverflowIsCompressedTwiceThenFails) {
  // An overflow is recognised by the error's text. Here it comes as Invalid_input, in the next
  // test as External_failure with other wording, and both lead to compression.
  const auto overflow = std::unexpected(error_category::Invalid_input{"prompt is too long: maximum context length"});
  struct Case {
    std::vector<Result<Types::llm_response>> script;
    bool fails;
  };
  // In the first case two overflows are answered by compression and the third fails the run, after
  // 3 calls. In the second the count goes 1, back to 0 on the tool call, then 1 and 2, and the
  // fifth call succeeds. Without the reset its third overflow would have ended the run.
  const Case cases[] = {
      {{overflow, overflow, overflow}, true},
      // A successful call in between starts the count again.
      {{overflow, calls_answer({call("c1", "t")}), overflow, overflow, answer("done")}, false},
  };
  for (const auto& c : cases) {
    Script script;
    for (const auto& r : c.script) script.then(r);
    Tool_registry registry;
    registry.replace("t", returns(Json(1)));
    // Must exist before the run so that it catches the warnings logged there.
    test::Log_capture warnings;
    auto r = run({}, agent("a", {tool("t")}), "go", script, registry);
    EXPECT_EQ(!r.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(r.error().error,
                error_category(error_category::Internal{"Context length exceeded after compression attempts"}));
    }
    EXPECT_EQ(warnings.taken()[0], "[engine] Context length exceeded (reactive attempt 1/2), applying context strategy");
    // Both scripts are used up: compression leads to another model call each time until the
    // attempts run out.
    EXPECT_EQ(script.calls(), c.script.size());
  }
}

TEST(Agent_loop, ReactiveCompressionShortensTheConversation) {
  Script script;
  script.then(std::unexpected(error_category::External_failure{"context_length_exceeded"})).then(answer("ok"));
  Tool_registry registry;
  Engine::run_options options;
  Types::conversation old;
  // Forty user messages of 1000 characters make a conversation well over the target. The helpers
  // return the extended conversation, so their result has to be assigned back to old.
  for (int k = 0; k < 40; ++k) {
    old = Engine::add_user_feedback(old, std::string(1000, 'a' + k % 26));
    old = Engine::add_assistant_message(old, answer("reply"));
  }
  options.conversation = old;
  ASSERT_TRUE(run(options, agent("a"), "now", script, registry));
  // Without strategy or threshold: truncated to 8000 tokens.
  EXPECT_GT(Context_manager::estimate_tokens(script.requests()[0]), 8000);
  EXPECT_LE(Context_manager::estimate_tokens(script.requests()[1]), 8000);
  // Truncation may drop older messages, but the newest user message has to survive, or the model
  // would have nothing to answer.
  EXPECT_EQ(transcript(script.requests()[1]).back(), "User:now");
}

TEST(Agent_loop, ModelErrorsAndOnErrorHooks) {
  const error_category down = error_category::External_failure{"down"};
  struct Case {
    const char* name;
    std::optional<H> hook_answer;
    std::optional<error_category> want_error;  // nullopt: the retry succeeds
  };
  // Of the hook's answers, just a retryable error causes a second model call. The error inside the
  // hook's answer is not adopted: the non-retryable case holds a Timeout, yet the run reports the
  // model's "down". A hand-off has no meaning at this point and becomes an internal error.
  const Case cases[] = {
      {"no hook: the model's error", std::nullopt, down},
      {"retryable error: called again", H::Error{down, "retry", true, {}}, std::nullopt},
      {"non-retryable error: the model's error", H::Error{error_category::Timeout{}, "no", false, {}}, down},
      {"handoff", H::Handoff{"b", true, std::nullopt}, error_category::Internal{"Handoff reached retry path"}},
      {"success: the model's error", H::Success{Json(1)}, down},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    // The second answer is consumed in the retry case and stays unused in the others.
    script.then(std::unexpected(down)).then(answer("second try"));
    Tool_registry registry;
    auto a = agent("a");
    if (c.hook_answer) {
      Engine::middleware m;
      // The answer is copied into the hook, which then doesn't depend on the case table.
      m.on_error = [h = *c.hook_answer](const Types::conversation&, const error_category&) -> std::optional<H> {
        return h;
      };
      a.middleware.push_back(m);
    }
    auto r = run({}, a, "go", script, registry);
    if (c.want_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, *c.want_error);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->response.text, "second try");
    }
  }
}

TEST(Agent_loop, MiddlewareChangesStayInTheHistory) {
  Script script;
  script.then(answer("raw"));
  Tool_registry registry;
  auto a = agent("a");
  Engine::middleware m;
  // Returning a conversation replaces the one about to be sent; the type also allows nullopt in
  // its place.
  m.before_llm = [](const Types::conversation& c) -> std::optional<Types::conversation> {
    return Engine::add_user_feedback(c, "(injected)");
  };
  m.after_llm = [](const Types::llm_response& r) -> std::optional<Types::llm_response> {
    // The response arrives as const, so the change is made on a copy and handed back.
    auto changed = r;
    changed.text = "polished";
    return changed;
  };
  a.middleware = {m};
  auto r = run({}, a, "go", script, registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response.text, "polished");
  // Both hooks affect what is kept, not just one call: the injected message follows "go", and
  // "raw" appears nowhere.
  EXPECT_EQ(transcript(r->conversation), (Strings{"System:You are a.", "User:go", "User:(injected)", "Assistant:polished"}));
}

TEST(Agent_loop, SynthesizedToolsAreDescribedAndReadFromTheText) {
  Script script;
  // Makes the script act as a service that can't take tool definitions, so the loop has to
  // describe the tools in text and find the calls in the answer's text.
  script.native_tools = false;
  script.then(answer(R"(I will call it: {"tool_calls": [{"name": "t", "arguments": {"q": 1}}]})"))
      .then(answer("done"));
  Tool_registry registry;
  Json seen;
  registry.replace("t", [&](const Json& in, const Cancellation::token&) -> H {
    seen = in;
    return H::Success{Json("r")};
  });
  auto r = run({}, agent("a", {tool("t")}), "go", script, registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, Json::object({{"q", 1}}));
  // No definitions go with the request; the next check finds them as a section of the system
  // message instead.
  EXPECT_TRUE(script.tool_names_sent()[0].empty());
  EXPECT_NE(transcript(script.requests()[0])[0].find("## Available Tools"), std::string::npos);
  // A call written as text has no id of its own, so the loop makes one. The reply needs it to
  // refer back to the call.
  EXPECT_EQ(r->conversation.messages[2].tool_calls->at(0).id, "synth_0");
}

TEST(Agent_loop, ResumedConversationTradesItsAppendix) {
  Script script;
  Types::conversation old;
  // make_conversation reads the current context, so the old appendix becomes part of the stored
  // system message and is noted in the metadata.
  Invoke_context::with_context(Invoke_context::create({.system_prompt_appendix = "old"}), [&] {
    old = Engine::make_conversation("Base.", "first");
  });
  // An unrelated entry, to show that replacing the appendix leaves other metadata alone.
  old.metadata.emplace_back("other", Json(1));
  struct Case {
    std::optional<std::string> appendix;
    std::string want_system;
    std::string want_key;
  };
  // The noted value includes the blank line before the text: for "new" it is "\n\nnew", exactly
  // what was added after "Base.". That lets a later run tell the appendix from the base prompt.
  const Case cases[] = {{"new", "System:Base.\n\nnew", "\n\nnew"}, {std::nullopt, "System:Base.", ""}};
  for (const auto& c : cases) {
    script.then(answer("again"));
    Tool_registry registry;
    Engine::run_options options;
    // Both cases resume from the same copy of old, so the second doesn't see the first one's
    // appendix.
    options.conversation = old;
    auto r = Invoke_context::with_context(Invoke_context::create({.system_prompt_appendix = c.appendix}),
                                          [&] { return run(options, agent("a"), "second", script, registry); });
    ASSERT_TRUE(r.has_value());
    // The resumed conversation keeps its base prompt "Base."; the agent's "You are a." is not
    // used.
    EXPECT_EQ(transcript(r->conversation),
              (Strings{c.want_system, "User:first", "User:second", "Assistant:again"}));
    // The metadata is compared in order, and the appendix entry is there in both cases, even when
    // the new context has no appendix.
    EXPECT_EQ(r->conversation.metadata,
              (Types::json_pairs{{Invoke_context::appendix_key, Json(c.want_key)}, {"other", Json(1)}}));
  }
}

TEST(Agent_loop, SteeringAfterBatchesAndFollowUpsAtTheEnd) {
  Script script;
  auto steering = Steering_queue::create();
  auto follow_ups = Steering_queue::create();
  // The message is queued while the model call is under way, as when a user types during a run. It
  // may not come between the call and its result, so it waits until the batch is done.
  script.then_do([&](const Types::conversation&) -> Result<Types::llm_response> {
    steering->enqueue("steer");
    return calls_answer({call("c1", "t")});
  });
  // Queued during what would be the last call. The loop looks at the follow-ups before it ends and
  // goes on with a third call.
  script.then_do([&](const Types::conversation&) -> Result<Types::llm_response> {
    follow_ups->enqueue("and then?");
    return answer("first answer");
  });
  script.then(answer("second answer"));
  Tool_registry registry;
  registry.replace("t", returns(Json(1)));
  Engine::run_options options;
  options.steering_queue = steering;
  options.follow_up_queue = follow_ups;
  auto r = run(options, agent("a", {tool("t")}), "go", script, registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response.text, "second answer");
  // "steer" comes after the tool's result and "and then?" after that. The first answer is not
  // among the messages once the follow-up has continued the run.
  EXPECT_EQ(transcript(r->conversation), (Strings{"System:You are a.", "User:go", "Assistant:", "Tool:1", "User:steer",
                                                  "User:and then?", "Assistant:second answer"}));
}

TEST(Agent_loop, CancelledTokenStopsBeforeTheNextModelCall) {
  Script script;
  Tool_registry registry;
  registry.replace("t", [&](const Json&, const Cancellation::token& t) -> H {
    // The tool cancels its own run and still returns normally, so the cancellation has to be
    // noticed by the loop afterwards.
    Cancellation::request_cancel(t);
    return H::Success{Json(1)};
  });
  script.then(calls_answer({call("c1", "t")})).then(answer("never"));
  // Cancellation leaves the run as an exception, unlike the failures above, which come back as an
  // error with the conversation.
  EXPECT_THROW(run({}, agent("a", {tool("t")}), "go", script, registry), Cancelled);
  EXPECT_EQ(script.calls(), 1u);
}

TEST(Agent_loop, ProactiveCompressionEvents) {
  // Window 10000 tokens; a conversation of about 9000 tokens (10800 with
  // margin), over the summarizer's target of 8000.
  Types::conversation old;
  // Six rounds of 3000 + 3000 characters give 36000 characters in 12 messages, about 9000 tokens
  // at four characters each.
  for (int k = 0; k < 6; ++k) {
    old = Engine::add_user_feedback(old, std::string(3000, 'u'));
    old = Engine::add_assistant_message(old, answer(std::string(3000, 'a')));
  }
  struct Case {
    const char* name;
    std::optional<double> threshold;
    std::optional<Types::context_strategy> strategy;
    Strings want_events;
  };
  // With margin the conversation fills 10800 / 10000 = 1.08 of the window: under 1.5, so
  // compression is skipped with an event, and over 0.5, so it is summarized. The summary is itself
  // a model call, so its request and response come before Context_compressed. A strategy without a
  // threshold publishes neither compression event.
  const Case cases[] = {
      {"below the threshold", 1.5, std::nullopt, {"Context_compression_skipped", "Llm_request_sent", "Llm_response_received"}},
      {"summarized", 0.5, std::nullopt,
       {"Llm_request_sent", "Llm_response_received", "Context_compressed", "Llm_request_sent",
        "Llm_response_received"}},
      {"strategy without threshold: quiet", std::nullopt, Types::context_strategy::Sliding_window{2, 100000},
       {"Llm_request_sent", "Llm_response_received"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The summarizer's call comes first when it runs.
    if (c.threshold && *c.threshold < 0.6) h.script.then(answer("summary"));
    // This is the second answer in the summarized case and the first in the others.
    h.script.then(answer("ok"));
    Tool_registry registry;
    auto a = agent("a");
    a.context_window_override = 10000;
    a.context_compression_threshold = c.threshold;
    a.context_strategy = c.strategy;
    h.options.conversation = old;
    auto r = h.run(a, registry);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(h.events.names(), c.want_events);
    // Holds just for the summarized case; the event lists above make sure that it isn't missed
    // there.
    if (auto compressed = h.events.of<E::Context_compressed>(); !compressed.empty()) {
      EXPECT_EQ(compressed[0].trigger, 0.5);
      // The 12 old messages and the new user message.
      EXPECT_EQ(compressed[0].messages_before, 13);
      // No strategy was set, so the default is used: summarize to 8000 tokens with the agent's own
      // model.
      EXPECT_EQ(compressed[0].strategy_used,
                Types::context_strategy(Types::context_strategy::Summarize{8000, a.model}));
      EXPECT_LT(compressed[0].tokens_after, compressed[0].tokens_before);
    }
  }
}

TEST(Agent_loop, CacheBreakpointsDroppedByAServiceWithoutCaching) {
  Harness h;
  h.script.then(answer("ok"));
  Tool_registry registry;
  auto a = agent("a");
  a.cache_strategy = Types::cache_strategy::With_cache_of{Types::cache_ttl::Five_min};
  ASSERT_TRUE(h.run(a, registry));
  // One event per dropped breakpoint, published before the request goes out. The run goes on
  // without caching rather than failing.
  EXPECT_EQ(h.events.names(), (Strings{"Cache_breakpoint_dropped", "Cache_breakpoint_dropped", "Llm_request_sent",
                                     "Llm_response_received"}));
  auto dropped = h.events.of<E::Cache_breakpoint_dropped>();
  // The message's breakpoint is reported before the system prompt's. Message 1 is the user
  // message, as the system message has index 0.
  EXPECT_EQ(dropped[0].location, Types::breakpoint_location(Types::breakpoint_location::Message{1, 0}));
  EXPECT_EQ(dropped[1].location, Types::breakpoint_location(Types::breakpoint_location::System{}));
  EXPECT_EQ(dropped[0].reason, Types::drop_reason::Unsupported_by_provider);
}

TEST(Agent_loop, AnswerWithCallsForAnAgentWithoutToolsIsFinal) {
  Script script;
  // The finish reason asks for tools, but the agent offers none, so the loop treats the answer as
  // final. The calls stay on the stored message and no handler is looked up.
  script.then(answer("text", finish_reason::Tool_calls, std::vector{call("c1", "t")}));
  Tool_registry registry;
  auto r = run({}, agent("a"), "go", script, registry);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->conversation.messages.back().tool_calls->size(), 1u);
}

// The scripted provider streams; the host's stream stop ends the run.
TEST(Agent_loop, ScriptedProviderStreamsAndStops) {
  // The replies are served in order, and history records the calls made to the service.
  auto [service, history] = Mock_provider::create(
      {Mock_provider::Tool_calls_reply{std::nullopt, {call("c1", "t", Json::object({{"q", "x"}}))}},
       Mock_provider::Text_reply{"all done"}});
  Tool_registry registry;
  registry.replace("t", returns(Json("found")));
  std::string streamed;
  Engine::run_options options;
  options.on_chunk = [&](const Types::llm_response_chunk& c) {
    // Chunks come in several kinds, and just the text is collected. The first reply has no text,
    // so streamed ends up with the second reply alone.
    if (const auto* t = std::get_if<Types::llm_response_chunk::Text_delta>(&c)) streamed += t->text;
  };
  // run_agent needs a cancellation token that belongs to a scope, so the run takes place inside
  // Scope::run.
  auto r = Scope::run([&](Scope& scope) {
    return Engine::run_agent(options, Cancellation::create_token(scope), agent("a", {tool("t")}), "go", service,
                             registry);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->response.text, "all done");
  EXPECT_EQ(streamed, "all done");
  EXPECT_EQ(history->stream_calls().size(), 2u);
  EXPECT_EQ(transcript(r->conversation)[3], "Tool:\"found\"");

  // The callback throws on the first chunk, and the exception must pass through the loop and the
  // scope unchanged instead of turning into an error result or a retry.
  options.on_chunk = [](const Types::llm_response_chunk&) { throw Stream_cancelled(); };
  auto [stopped, _] = Mock_provider::create({Mock_provider::Text_reply{"never seen"}});
  EXPECT_THROW(Scope::run([&](Scope& scope) {
                 return Engine::run_agent(options, Cancellation::create_token(scope), agent("a"), "go", stopped,
                                          registry);
               }),
               Stream_cancelled);
}

}  // namespace
}  // namespace vey
