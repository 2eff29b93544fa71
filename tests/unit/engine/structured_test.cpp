/*
 * Runs schema-bound model exchanges against a scripted service and checks the outcome, the
 * conversation that comes back and the requests the service recorded. A test lists the replies,
 * `agent()` supplies a configuration with one tool, and `run()` passes both to
 * `Engine::run_structured`. Replies are used up in order, one per request, so the position of a
 * reply in the script decides which attempt sees it. The last test goes through
 * `Engine::run_agent_structured` instead, where an agent loop uses the first replies and the
 * structured request takes the next one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/agent_loop.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/engine/structured.hpp"
#include "core/engine/tool_registry.hpp"
#include "core/engine/validation.hpp"
#include "core/types/message.hpp"
#include "unit/engine/structured_fake_service.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"

namespace vey {
namespace {

using fake::reply;
using fake::Scripted_service;
using Types::error_category;
using Types::handler_result;
using Types::message_role;

// Accepts {"answer":"42"} but not {"answer":42}, so the tests can tell an answer that does not
// parse from one that parses and breaks the schema.
const Json kSchema = Json::object({{"type", "object"},
                                   {"required", Json::array({"answer"})},
                                   {"properties", Json::object({{"answer", Json::object({{"type", "string"}})}})}});

// The single tool makes the tool counts in the recorded requests meaningful: 1 when the agent's
// tools are offered, 0 when they are held back.
Engine::agent_config agent() {
  Engine::agent_config a;
  a.id = "a1";
  a.system_prompt = Types::stable_prompt("You are terse.");
  a.model.model_name = "m";
  Types::tool_descriptor lookup;
  lookup.name = "lookup";
  lookup.input_schema = Json::object({{"type", "object"}});
  a.tools.push_back(lookup);
  return a;
}

// Runs one exchange with a fresh token.
Engine::structured_result run(Scripted_service& s, const Engine::structured_options& o = {},
                              const Engine::agent_config& a = agent()) {
  // The token is tied to this scope, so the whole exchange has to run inside the callback; only
  // the finished result leaves it.
  return Scope::run([&](Scope& scope) {
    // The callbacks made by `s.service()` hold a pointer to `s`, so `s` must outlive the exchange.
    return Engine::run_structured(o, kSchema, s.service(), Cancellation::create_token(scope), a, "question");
  });
}

// Keeps one entry per message and drops the roles. A message without text shows up as an empty
// string, which the expected lists below rely on.
std::vector<std::string> texts(const Types::conversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(Message::text_of_message(m));
  return out;
}

// The exact feedback sent after an answer that does not parse. The tests compare whole messages,
// so a change of wording in the engine has to be repeated here.
const std::string kNotJson = "Your previous response was not valid JSON: no valid JSON found. "
                             "Please respond with valid JSON matching the schema.";
// Valid JSON with a number where the schema wants a string. It must stay above the constants built
// from it, since these are initialised in the order they are defined.
const std::string kBadType = R"({"answer":42})";
// What the validator says about kBadType.
const error_category kBadTypeError =
    Validation::validate_tool_input_result(kSchema, *Json::parse(kBadType)).error();
// Built from the validator's own error, so it follows the validator's wording; only the text
// around it is fixed here.
const std::string kViolation =
    "Schema violation: " + Engine::error_category_to_string(kBadTypeError) + ". Please respond with JSON matching the schema.";

// Each case scripts the answers and predicts the messages that follow the first two. With
// bad_type, "x" and good at limit 3, attempt 1 adds its answer and the violation feedback, attempt
// 2 adds "x" and the parse feedback, and attempt 3 adds the good answer: five messages, 3
// attempts, failures {1, 2}.
TEST(Structured, AttemptsWithFeedback) {
  struct Case {
    const char* name;
    // `std::nullopt` scripts a reply without text, which counts as unparsable.
    std::vector<std::optional<std::string>> answers;
    // Limits the calls in total, not the extra ones: 3 allows three calls, while 1 and 0 both
    // allow a single call.
    std::int64_t retry_limit;
    // Success: the attempts used; failure: the error.
    std::optional<std::int64_t> attempts;
    // Must be set whenever `attempts` is not, because the failure branch dereferences it.
    std::optional<error_category> error;
    // Messages after the initial system and user messages.
    std::vector<std::string> tail;
    // Attempt numbers passed to `on_failure`, counted from 1. The final failed attempt is reported
    // too, so three bad answers give {1, 2, 3}.
    std::vector<std::int64_t> failed_attempts;
  };
  const std::string good = R"({"answer":"42"})";
  const std::string& bad_type = kBadType;
  // Feedback is added only when another attempt follows, so three failed answers leave five
  // messages: three answers and two feedback texts. The cases with limit 1 and 0 script a good
  // second answer that must stay unused.
  const std::vector<Case> cases = {
      {"prose around a valid object", {"Sure! " + good + " Hope that helps."}, 3, 1, {}, {"Sure! " + good + " Hope that helps."}, {}},
      {"three unparsable answers",
       {"nope", "still no", std::nullopt},
       3,
       {},
       error_category::Invalid_input{"JSON parse failed after 3 attempt(s): no valid JSON found"},
       {"nope", kNotJson, "still no", kNotJson, ""},
       {1, 2, 3}},
      {"violation on the last attempt is the validation error",
       {"x", bad_type, bad_type},
       3,
       {},
       kBadTypeError,
       {"x", kNotJson, bad_type, kViolation, bad_type},
       {1, 2, 3}},
      {"recovers on the third attempt", {bad_type, "x", good}, 3, 3, {}, {bad_type, kViolation, "x", kNotJson, good}, {1, 2}},
      {"limit 1 makes one call", {"x", good}, 1, {}, error_category::Invalid_input{"JSON parse failed after 1 attempt(s): no valid JSON found"}, {"x"}, {1}},
      {"limit 0 makes one call", {bad_type, good}, 0, {}, kBadTypeError, {bad_type}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Result<Types::llm_response>> replies;
    for (const auto& a : c.answers) replies.push_back(reply(a));
    Scripted_service s(replies);
    std::vector<std::int64_t> failed;
    Engine::structured_options o;
    o.retry_limit = c.retry_limit;
    // Called during `run()`, so capturing `failed` by reference is enough.
    o.on_failure = [&](std::int64_t attempt, const error_category& e, const Types::conversation& conv) {
      failed.push_back(attempt);
      // The callback sees the attempt's answer already in the conversation.
      EXPECT_EQ(conv.messages.back().role, message_role::Assistant);
      // Only parse failures have a fixed text here. The callback gets the short form, while the
      // error that ends the exchange says "JSON parse failed after N attempt(s)"; the equality
      // check keeps the two apart.
      if (auto* i = std::get_if<error_category::Invalid_input>(&e); i && i->message.starts_with("JSON parse")) {
        EXPECT_EQ(i->message, "JSON parse: no valid JSON found");
      }
    };
    auto r = run(s, o);
    // Success and failure both carry the conversation, so the checks on messages are shared. The
    // reference points into `r`.
    const Types::conversation& conv = r ? r->conversation : r.error().conversation;
    auto t = texts(conv);
    // Must stop the test here, because `t.begin() + 2` is undefined for a shorter list.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(t.begin() + 2, t.end()), c.tail);
    EXPECT_EQ(failed, c.failed_attempts);
    if (c.attempts) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->attempts, *c.attempts);
      EXPECT_EQ(r->value, Json::object({{"answer", "42"}}));
      // Attempts count from 1 and answers from 0, so attempt 3 is checked against `answers[2]`.
      // The response keeps the raw text, prose included, while `value` above holds only the object
      // found in it.
      EXPECT_EQ(r->response.text, c.answers[*c.attempts - 1]);
      EXPECT_EQ(s.requests().size(), static_cast<std::size_t>(*c.attempts));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, *c.error);
      // In a failed case every call failed, so the number of reported failures is also the number
      // of requests.
      EXPECT_EQ(s.requests().size(), c.failed_attempts.size());
    }
  }
}

// The unparsable first reply forces a second request, which shows that the instruction is put into
// each outgoing copy and not into the stored conversation.
TEST(Structured, InstructionGoesIntoTheRequestOnlyWithoutNativeMode) {
  const std::string schema_json = kSchema.dump();
  Scripted_service s({reply("x"), reply(R"({"answer":"a"})")});
  auto r = run(s);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(s.requests().size(), 2u);
  // Contains the schema exactly as `dump()` writes it, so the comparison below covers the schema
  // text as well.
  const std::string instruction = "You MUST respond with a valid JSON object matching this exact schema: " +
                                  schema_json + "\nDo not include any text outside the JSON object.";
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.requests()[i].operation, "complete");
    // An exact match on both requests: had the instruction been kept in the conversation, the
    // second request would hold it twice.
    EXPECT_EQ(s.first_text(i), "You are terse.\n\n" + instruction);
    EXPECT_EQ(s.requests()[i].conversation.messages[0].role, message_role::System);
    EXPECT_EQ(s.requests()[i].tools, 1u);
  }
  EXPECT_EQ(Message::text_of_message(r->conversation.messages[0]), "You are terse.");
}

// With the flag set, `service()` also fills `complete_structured`, and the engine then uses it
// instead of `complete`. The schema travels as an argument, so the system prompt needs no
// instruction.
TEST(Structured, NativeModeGetsTheSchemaAndAnUnchangedConversation) {
  Scripted_service s({reply(R"({"answer":"a"})")}, /*structured=*/true);
  auto r = run(s);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].operation, "complete_structured");
  EXPECT_EQ(s.requests()[0].schema, kSchema);
  EXPECT_EQ(s.first_text(0), "You are terse.");
  EXPECT_EQ(s.requests()[0].model.model_name, "m");
}

// A supplied conversation replaces the usual start: the agent's system prompt is not put in front,
// and only "question" is appended.
TEST(Structured, ContinuedConversationGetsOnlyTheUserText) {
  Types::conversation existing;
  existing.messages.push_back(Types::message{message_role::User, Message::content_of_string("earlier"), {}, {}, {}, {}});
  // Present only to show that metadata comes through the exchange unchanged.
  existing.metadata.emplace_back("k", Json(1));
  Scripted_service s({reply(R"({"answer":"a"})")});
  Engine::structured_options o;
  o.conversation = existing;
  auto r = run(s, o);
  ASSERT_TRUE(r.has_value());
  const auto& sent = s.requests()[0].conversation.messages;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Message::text_of_message(sent[1]), "question");
  EXPECT_EQ(sent[1].role, message_role::User);
  // Without native mode the instruction joins the first message, whatever its role.
  EXPECT_EQ(sent[0].role, message_role::User);
  EXPECT_TRUE(s.first_text(0).starts_with("earlier\n\nYou MUST respond"));
  EXPECT_EQ(r->conversation.metadata, existing.metadata);
  // "earlier" comes back without the instruction that its request copy carried.
  EXPECT_EQ(texts(r->conversation), (std::vector<std::string>{"earlier", "question", R"({"answer":"a"})"}));
}

// Call 1 goes out unchanged and "bad" is kept, so it fails and gets feedback. Before call 2 the
// first hook drops the system message, and the second hook turns "ignored" into valid JSON, which
// ends the exchange at attempt 2.
TEST(Structured, Hooks) {
  // A before-call hook answering nothing leaves the conversation alone; one
  // answering a conversation replaces it from then on.
  Scripted_service s({reply("bad"), reply("ignored")});
  Engine::structured_options o;
  int calls = 0;
  o.before_call = [&](const Types::conversation& c) -> std::optional<Types::conversation> {
    if (++calls == 1) return std::nullopt;
    Types::conversation out = c;
    // Removes the system message, so "question" becomes the first message and receives the
    // instruction.
    out.messages.erase(out.messages.begin());
    return out;
  };
  o.after_call = [](const Types::llm_response& r) -> std::optional<Types::llm_response> {
    // An empty optional keeps the response as the model gave it.
    if (r.text == "bad") return std::nullopt;
    auto out = r;
    out.text = R"({"answer":"replaced"})";
    return out;
  };
  auto r = run(s, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->attempts, 2);
  EXPECT_EQ(r->value, Json::object({{"answer", "replaced"}}));
  EXPECT_EQ(r->response.text, R"({"answer":"replaced"})");
  // Only the prefix is compared, since the instruction follows it: 14 characters for the system
  // prompt, 8 for "question".
  EXPECT_EQ(s.first_text(0).substr(0, 14), "You are terse.");
  EXPECT_EQ(s.first_text(1).substr(0, 8), "question");
  // The system message is gone for good, but "bad" and its feedback remain, because they were
  // already in the conversation the hook copied.
  EXPECT_EQ(texts(r->conversation),
            (std::vector<std::string>{"question", "bad", kNotJson, R"({"answer":"replaced"})"}));
}

// The instruction normally joins the first message. When the hook leaves no messages there is
// nothing to join, and the request goes out empty instead of gaining a new message.
TEST(Structured, EmptyConversationIsSentUnchanged) {
  Scripted_service s({reply(R"({"answer":"a"})")});
  Engine::structured_options o;
  o.before_call = [](const Types::conversation&) -> std::optional<Types::conversation> { return Types::conversation{}; };
  ASSERT_TRUE(run(s, o).has_value());
  EXPECT_TRUE(s.requests()[0].conversation.messages.empty());
}

// The default limit allows a second call, as the instruction test above shows, so the good second
// reply would turn this into a success if model errors were retried.
TEST(Structured, ModelErrorEndsTheExchange) {
  Scripted_service s({std::unexpected(error_category::External_failure{"down"}), reply(R"({"answer":"a"})")});
  auto r = run(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, error_category{error_category::External_failure{"down"}});
  // Just the system and user messages: a failed call adds no answer.
  EXPECT_EQ(r.error().conversation.messages.size(), 2u);
  EXPECT_EQ(s.requests().size(), 1u);
}

// Opens its own scope instead of using `run()`, because the token has to be cancelled before the
// exchange starts.
TEST(Structured, CancelledTokenIsTimeoutBeforeAnyCall) {
  Scripted_service s({reply(R"({"answer":"a"})")});
  auto r = Scope::run([&](Scope& scope) {
    auto token = Cancellation::create_token(scope);
    Cancellation::request_cancel(token);
    return Engine::run_structured({}, kSchema, s.service(), token, agent(), "question");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error, error_category{error_category::Timeout{}});
  EXPECT_TRUE(s.requests().empty());
}

// Native mode keeps the instruction out of the first message, so the prompt can be compared whole.
// The appendix follows after a blank line whether the template renders or the plain prompt is used
// instead.
TEST(Structured, SystemPromptFromTemplateWithAppendixAndFallback) {
  struct Case {
    const char* name;
    std::string template_text;
    std::string expected_prompt;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"rendered template", "Agent {{agent_id}} in {{runtime_id}}", "Agent a1 in structured\n\nAPPX", false},
      {"unknown variable falls back", "Hi {{nobody}}", "You are terse.\n\nAPPX", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    Log::set_sink_for_tests([&](Log::Level level, std::string_view m) {
      if (level == Log::Level::Warning) warnings.emplace_back(m);
    });
    auto a = agent();
    a.system_prompt_template = Types::system_prompt_template{c.template_text, {}, {}};
    Scripted_service s({reply(R"({"answer":"a"})")}, /*structured=*/true);
    Invoke_context::options io;
    io.system_prompt_appendix = "APPX";
    // The appendix is in neither the options nor the agent; it reaches the prompt through the
    // context that surrounds the run.
    auto r = Invoke_context::with_context(Invoke_context::create(io), [&] { return run(s, {}, a); });
    // The sink refers to `warnings`, which ends with this loop turn, so it is removed before an
    // ASSERT can leave the test early.
    Log::set_sink_for_tests({});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(s.first_text(0), c.expected_prompt);
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "[engine] Template render failed (structured), falling back to plain system_prompt: Unknown template "
                "variable: nobody");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// An agent run with one tool call and a final answer, then the structured
// request without tools.
TEST(Structured, AfterAnAgentRun) {
  struct Case {
    const char* name;
    // Changes only the last request: the agent loop uses `complete` in both modes.
    bool native;
    std::vector<Result<Types::llm_response>> script;
    std::optional<error_category> error;
    std::vector<std::string> operations;
    std::vector<std::size_t> tools;
  };
  // A reply with no text that asks for `lookup`, so the loop runs the tool and then calls the
  // model again.
  auto with_call = [] {
    auto r = reply(std::nullopt, Types::finish_reason::Tool_calls);
    r.tool_calls = std::vector<Types::tool_call>{{"c1", "lookup", Json::object({{"q", "x"}})}};
    return r;
  };
  const std::vector<Case> cases = {
      {"prompted", false, {with_call(), reply("It is 42."), reply(R"({"answer":"42"})")}, {},
       {"complete", "complete", "complete"}, {1, 1, 0}},
      {"native", true, {with_call(), reply("It is 42."), reply(R"({"answer":"42"})")}, {},
       {"complete", "complete", "complete_structured"}, {1, 1, 0}},
      {"loop failure", false, {std::unexpected(error_category::External_failure{"down"})},
       error_category::External_failure{"down"}, {"complete"}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted_service s(c.script, c.native);
    Tool_registry registry;
    std::vector<Json> inputs;
    // Registered under the descriptor the agent offers, so that the scripted call to "lookup"
    // finds this handler.
    ASSERT_TRUE(registry
                    .register_(agent().tools[0],
                               [&](const Json& input, const Cancellation::token&) -> handler_result {
                                 inputs.push_back(input);
                                 return handler_result::Success{Json::object({{"found", "42"}})};
                               })
                    .has_value());
    auto a = agent();
    a.system_prompt_template = Types::system_prompt_template{"Run {{runtime_id}}", {}, {}};
    Engine::run_options loop;
    loop.run_id = "given";
    auto r = Scope::run([&](Scope& scope) {
      return Engine::run_agent_structured({}, loop, kSchema, s.service(), Cancellation::create_token(scope), a,
                                          "question", registry);
    });
    std::vector<std::string> operations;
    std::vector<std::size_t> tools;
    for (const auto& q : s.requests()) {
      operations.push_back(q.operation);
      tools.push_back(q.tools);
    }
    EXPECT_EQ(operations, c.operations);
    EXPECT_EQ(tools, c.tools);
    // The template asks for `runtime_id` and still renders "unknown", although `run_id` is
    // "given": the run id does not fill that variable.
    EXPECT_TRUE(s.first_text(0).starts_with("Run unknown"));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().error, *c.error);
      EXPECT_TRUE(inputs.empty());
      // A failed loop makes no structured request, so there is no value and no third request for
      // the checks below to read.
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value, Json::object({{"answer", "42"}}));
    // Counts structured calls only; the two calls of the loop are not included.
    EXPECT_EQ(r->attempts, 1);
    EXPECT_EQ(inputs, std::vector<Json>{Json::object({{"q", "x"}})});
    // The structured request continues the run's conversation.
    const auto sent = texts(s.requests()[2].conversation);
    // Guards the unsigned `size() - 2` below, which would wrap around for a shorter list.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], "It is 42.");
    EXPECT_EQ(sent.back(), Engine::structured_final_request);
    EXPECT_EQ(texts(r->conversation).back(), R"({"answer":"42"})");
  }
}

}  // namespace
}  // namespace vey
