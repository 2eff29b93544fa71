/*
 * Drives Generate::run against a scripted service and checks when a truncated answer is continued,
 * when the run ends and what it returns. Small helpers build the agent, the scripted replies and
 * the exact text of each expected event, and run() supplies the scope and cancellation token. The
 * main table compares results together with full event sequences; the later tests cover the
 * conversation and requests, streaming, the total time limit and cancellation. The service and the
 * event log live outside the run, because the tests read what they recorded once it has ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/generate.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/types/message.hpp"
#include "platform/fiber.hpp"
#include "unit/engine/structured_fake_service.hpp"

namespace vey {
namespace {

using fake::reply;
using fake::Scripted_service;
using Types::error_category;
using Types::finish_reason;
using F = Types::finish_reason;

// The template, the tool and the limit of 100 are bait: the tests expect the plain prompt,
// requests with 0 tools, and a limit of 7 when the options set one.
Engine::agent_config agent() {
  Engine::agent_config a;
  a.id = "writer";
  a.system_prompt = Types::stable_prompt("Write well.");
  a.system_prompt_template = Types::system_prompt_template{"never {{used}}", {}, {}};
  a.model.model_name = "gen-model";
  a.model.max_tokens = 100;
  Types::tool_descriptor t;
  t.name = "unused";
  a.tools.push_back(t);
  return a;
}

// Events as texts, task ids replaced by the order of their first appearance
// (t0, t1, ...), so that sequences compare exactly.
class Event_log {
 public:
  // The callback holds a pointer to this log, so the log must outlive the run that calls it.
  std::function<void(const Types::event&)> callback() {
    return [this](const Types::event& e) { texts.push_back(text(e)); };
  }
  std::vector<std::string> texts;

 private:
  std::string text(const Types::event& e) {
    Json j = Types::event_to_json(e);
    // An event is an array of its kind and an object of fields; one without a task_id keeps its
    // text unchanged.
    if (Json* id = j.as_array().at(1).find("task_id")) {
      // The size is read before the insertion, so the first id becomes t0 and the next new one t1.
      // For an id already seen, emplace changes nothing and returns the entry with its earlier
      // name.
      auto [it, fresh] = ids_.emplace(id->as_string(), "t" + std::to_string(ids_.size()));
      *id = Json(it->second);
    }
    return j.dump();
  }
  std::map<std::string, std::string> ids_;
};

// The letter t before the closing parenthesis belongs to the raw string and the number is joined
// to it, so req(0) has the task_id "t0".
std::string req(int t) { return R"(["Llm_request_sent",{"task_id":"t)" + std::to_string(t) + R"(","model":"gen-model"}])"; }
// The default of 10 tokens matches what piece() gives each reply; change both together.
std::string resp(int t, int tokens = 10) {
  return R"(["Llm_response_received",{"task_id":"t)" + std::to_string(t) +
         R"(","usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":)" + std::to_string(tokens) +
         R"(,"cached_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}])";
}
std::string trunc(int t) {
  return R"(["Llm_response_truncated",{"task_id":"t)" + std::to_string(t) +
         R"(","model":"gen-model","finish_reason":["Max_tokens"]}])";
}
// The task id is that of the call that was cut off, not of the one that follows: cont(0, 0, 600)
// comes before req(1).
std::string cont(int t, int index, std::size_t chars) {
  return R"(["Generate_continuation",{"task_id":"t)" + std::to_string(t) + R"(","chunk_index":)" +
         std::to_string(index) + R"(,"chars_added":)" + std::to_string(chars) + "}]";
}

// The token is tied to the scope, so the whole generation has to run inside the lambda.
Generate::generate_run_result run(Scripted_service& s, Generate::options o = {},
                                  const Engine::agent_config& a = agent()) {
  return Scope::run([&](Scope& scope) {
    return Generate::run(o, a, "Tell a story", Cancellation::create_token(scope), s.service());
  });
}

// No text and an empty text are different cases: a truncated empty piece may be continued, while a
// missing text ends the run.
Result<Types::llm_response> piece(std::optional<std::string> text, F finish) { return reply(std::move(text), finish, 10); }

TEST(Generate, ContinuationsAndEvents) {
  const std::string long_a(600, 'a');
  const std::string long_b(500, 'b');
  // 502 bytes in all but 499 without the surrounding whitespace, just under the 500 that earn
  // another call. The run ending on this piece shows that trimmed length decides, while the result
  // still keeps the padding.
  const std::string padded_499 = "  " + std::string(499, 'c') + "\n";
  const std::string tools_text = "calling";
  struct Case {
    const char* name;
    std::vector<Result<Types::llm_response>> script;
    // Success: text, finish reason and continuations; failure: the error.
    std::optional<std::string> text;
    F finish;
    std::int64_t continuations;
    // Compared only when text is unset; finish and continuations are then ignored.
    std::optional<error_category> error;
    std::vector<std::string> events;
  };
  // Dereferences the reply unchecked, so it may only be given a successful one.
  auto with_calls = [](Result<Types::llm_response> r) {
    r->tool_calls = std::vector<Types::tool_call>{{"c1", "unused", Json::object()}, {"c2", "unused", Json::object()}};
    return r;
  };
  // Scripts may hold more pieces than the run should use; the leftover "unused" and "never" pieces
  // would show up as extra requests if it went on too long. The 500-byte cut applies only once
  // some text exists: after an empty piece, "short" with 5 bytes is still continued as a first
  // piece would be, and then "tiny" with 4 ends the run with Max_tokens after 2 continuations.
  // Three empty pieces in a row fail right after the third response, with no truncation event for
  // it.
  const std::vector<Case> cases = {
      {"plain stop", {piece("hello", F::Stop)}, "hello", F::Stop, 0, {}, {req(0), resp(0)}},
      {"content filter reads as stop", {piece("partial", F::Content_filter)}, "partial", F::Stop, 0, {}, {req(0), resp(0)}},
      {"tool calls are ignored", {with_calls(piece(tools_text, F::Tool_calls))}, tools_text, F::Stop, 0, {}, {req(0), resp(0)}},
      {"continued to a stop",
       {piece(long_a, F::Max_tokens), piece("end", F::Stop)},
       long_a + "end",
       F::Stop,
       1,
       {},
       {req(0), resp(0), trunc(0), cont(0, 0, 600), req(1), resp(1)}},
      {"short first piece still continues, short continuation ends",
       {piece("abc", F::Max_tokens), piece(padded_499, F::Max_tokens), piece("unused", F::Stop)},
       "abc" + padded_499,
       F::Max_tokens,
       1,
       {},
       {req(0), resp(0), trunc(0), cont(0, 0, 3), req(1), resp(1), trunc(1)}},
      {"500 bytes is worth another call",
       {piece("abc", F::Max_tokens), piece(long_b, F::Max_tokens), piece("z", F::Max_tokens)},
       "abc" + long_b + "z",
       F::Max_tokens,
       2,
       {},
       {req(0), resp(0), trunc(0), cont(0, 0, 3), req(1), resp(1), trunc(1), cont(1, 1, 500), req(2), resp(2), trunc(2)}},
      {"no text at all fails",
       {piece(std::nullopt, F::Max_tokens)},
       {},
       F::Stop,
       0,
       error_category::Internal{"Generate failed: model returned no content"},
       {req(0), resp(0)}},
      {"empty pieces do not reach the cut",
       {piece("", F::Max_tokens), piece("short", F::Max_tokens), piece("tiny", F::Max_tokens)},
       "shorttiny",
       F::Max_tokens,
       2,
       {},
       {req(0), resp(0), trunc(0), cont(0, 0, 0), req(1), resp(1), trunc(1), cont(1, 1, 5), req(2), resp(2), trunc(2)}},
      {"no text after empty pieces fails",
       {piece("", F::Max_tokens), piece(std::nullopt, F::Max_tokens)},
       {},
       F::Stop,
       0,
       error_category::Internal{"Generate failed: model returned no content"},
       {req(0), resp(0), trunc(0), cont(0, 0, 0), req(1), resp(1)}},
      {"three empty pieces in a row give up",
       {piece("", F::Max_tokens), piece("", F::Max_tokens), piece("", F::Max_tokens), piece("never", F::Stop)},
       {},
       F::Stop,
       0,
       error_category::Internal{"model returned no content"},
       {req(0), resp(0), trunc(0), cont(0, 0, 0), req(1), resp(1), trunc(1), cont(1, 1, 0), req(2), resp(2)}},
      {"two empty pieces then a stop",
       {piece("", F::Max_tokens), piece("", F::Max_tokens), piece("done", F::Stop)},
       "done",
       F::Stop,
       2,
       {},
       {req(0), resp(0), trunc(0), cont(0, 0, 0), req(1), resp(1), trunc(1), cont(1, 1, 0), req(2), resp(2)}},
      {"model error",
       {piece(long_a, F::Max_tokens), std::unexpected(error_category::Rate_limited{})},
       {},
       F::Stop,
       0,
       error_category::Rate_limited{},
       {req(0), resp(0), trunc(0), cont(0, 0, 600), req(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted_service s(c.script);
    Event_log events;
    Generate::options o;
    o.on_event = events.callback();
    auto r = run(s, o);
    EXPECT_EQ(events.texts, c.events);
    // Derives the expected number of calls from the event list, so the rows need no extra column.
    // The opening bracket and both quotes in the prefix make it match a whole kind, not the start
    // of a longer one.
    auto count = [&](const char* kind) {
      return static_cast<std::size_t>(std::count_if(c.events.begin(), c.events.end(), [&](const std::string& e) {
        return e.starts_with(std::string("[\"") + kind + "\"");
      }));
    };
    // Can be lower than the number of requests: in the model error row two are sent and one is
    // answered.
    const std::size_t answers = count("Llm_response_received");
    EXPECT_EQ(s.requests().size(), count("Llm_request_sent"));
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << error_text(r.error().error);
      EXPECT_EQ(r->result.text, *c.text);
      EXPECT_EQ(r->result.finish_reason, c.finish);
      EXPECT_EQ(r->result.continuations, c.continuations);
      // Tokens add up over all answers, so a run continued once reports 20.
      EXPECT_EQ(r->result.total_tokens, std::optional<std::int64_t>(10 * static_cast<std::int64_t>(answers)));
      EXPECT_EQ(r->result.session_id, "unknown");
      EXPECT_GE(r->result.elapsed, 0.0);
      // System, user, then one answer per call and one request per continuation.
      EXPECT_EQ(r->conversation.messages.size(), 2 + answers + static_cast<std::size_t>(c.continuations));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, *c.error);
    }
  }
}

TEST(Generate, ConversationAndRequests) {
  // Two replies, so that the checks on requests below cover a continuation call as well as the
  // first one.
  Scripted_service s({piece(std::string(600, 'a'), F::Max_tokens), piece("end", F::Stop)});
  Generate::options o;
  o.session_id = "s-1";
  o.max_tokens = 7;
  Invoke_context::options io;
  io.system_prompt_appendix = "APPX";
  const auto a = agent();
  // The context has to be bound around the whole run, since the appendix reaches the prompt
  // through it and not through the options.
  auto r = Invoke_context::with_context(Invoke_context::create(io), [&] { return run(s, o, a); });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result.session_id, "s-1");
  for (const auto& request : s.requests()) {
    EXPECT_EQ(request.operation, "complete");
    EXPECT_EQ(request.tools, 0u);
    EXPECT_EQ(request.model.max_tokens, std::optional<std::int64_t>(7));
    EXPECT_EQ(request.model.model_name, "gen-model");
  }
  // The override of 7 goes into the requests only; the agent's own limit stays.
  EXPECT_EQ(a.model.max_tokens, std::optional<std::int64_t>(100));
  const auto& m = r->conversation.messages;
  // System, user, the truncated answer, the request to continue and the final answer; the indexes
  // below depend on this order.
  ASSERT_EQ(m.size(), 5u);
  // The plain prompt (the template is not used) with the appendix, and no
  // appendix entry in the metadata.
  EXPECT_EQ(Message::text_of_message(m[0]), "Write well.\n\nAPPX");
  EXPECT_TRUE(r->conversation.metadata.empty());
  EXPECT_EQ(Message::text_of_message(m[1]), "Tell a story");
  EXPECT_EQ(m[2].role, Types::message_role::Assistant);
  EXPECT_EQ(Message::text_of_message(m[3]), Generate::continuation_request);
  EXPECT_EQ(m[3].role, Types::message_role::User);
  EXPECT_EQ(Message::text_of_message(m[4]), "end");
}

TEST(Generate, StreamingDropsReasoningButShowsEveryPiece) {
  auto answer = piece("streamed", F::Stop);
  answer->reasoning_content = "thinking";
  Scripted_service s({answer});
  Generate::options o;
  std::vector<std::string> kinds;
  // Setting on_chunk is what makes the run use the streaming operation; the other tests leave it
  // unset and get "complete".
  o.on_chunk = [&](const Types::llm_response_chunk& c) {
    kinds.push_back(Types::llm_response_chunk_to_json(c).as_array()[0].as_string());
  };
  auto r = run(s, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(s.requests().at(0).operation, "stream");
  EXPECT_EQ(kinds, (std::vector<std::string>{"Reasoning_delta", "Text_delta", "Usage_update", "Done"}));
  EXPECT_EQ(r->result.text, "streamed");
  // Index 2 is the answer, after the system and user messages. Its reasoning went to the chunk
  // callback but must not be kept in the conversation.
  EXPECT_FALSE(r->conversation.messages.at(2).reasoning_content.has_value());
}

TEST(Generate, TotalTimeout) {
  {
    SCOPED_TRACE("no time at all and nothing generated");
    Scripted_service s({piece("never", F::Stop)});
    Generate::options o;
    // A limit of zero is used up before the first call, so no request is sent, and with no text to
    // hand back the result is a Timeout error.
    o.total_timeout = 0.0;
    auto r = run(s, o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error, error_category{error_category::Timeout{}});
    EXPECT_TRUE(s.requests().empty());
  }
  {
    SCOPED_TRACE("the limit passes during the first call: partial success");
    Scripted_service s({piece(std::string(600, 'a'), F::Max_tokens), piece("never", F::Stop)});
    // The 400 ms sleep outlasts the 0.3 s limit below, so the first answer arrives when time is
    // already up.
    s.before_reply = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
    Generate::options o;
    // Room for a slow start on a loaded machine before the first call.
    o.total_timeout = 0.3;
    auto r = run(s, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result.finish_reason, F::Max_tokens);
    EXPECT_EQ(r->result.text, std::string(600, 'a'));
    // The continuation is counted although its call was never made: the limit stops the run after
    // the count goes up and before a second request.
    EXPECT_EQ(r->result.continuations, 1);
    EXPECT_EQ(s.requests().size(), 1u);
    EXPECT_GE(r->result.elapsed, 0.3);
  }
}

TEST(Generate, CancelledTokenStopsTheRun) {
  Scripted_service s({piece("never", F::Stop)});
  // Cancellation is requested before the run starts, and it has to leave Scope::run as a Cancelled
  // exception, not come back as an error result. The empty request list afterwards shows that the
  // token is checked before the first call.
  EXPECT_THROW(Scope::run([&](Scope& scope) {
                 auto token = Cancellation::create_token(scope);
                 Cancellation::request_cancel(token);
                 (void)Generate::run({}, agent(), "x", token, s.service());
               }),
               Cancelled);
  EXPECT_TRUE(s.requests().empty());
}

}  // namespace
}  // namespace vey
