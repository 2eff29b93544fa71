/*
 * Pins the JSON forms of approval outcomes, the check made on a decoded outcome, the reading of
 * two agent settings from text, and the defaults and copying of an agent configuration. Most tests
 * are tables: a row pairs an input with the exact value or error text expected, and a loop runs
 * the rows, naming the current one in a failure. Outcomes are decoded by outcome_of_json first,
 * and check_outcome then judges the decoded value. The tests share no state, so their order does
 * not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/engine/agent_config.hpp"
#include "core/engine/approval.hpp"

namespace vey {
namespace {

using Approval::approval_outcome;

// Each row is run both ways. Encoding is compared as text, so member order and spacing count: the
// tag comes before its payload. Outcomes without a payload are bare strings, the others are
// objects, and a Modified with a null input still writes its new_input member.
TEST(Approval, OutcomeJsonForms) {
  struct Case {
    approval_outcome outcome;
    const char* json;
  };
  const Case cases[] = {
      {approval_outcome::Approved{}, R"("Approved")"},
      {approval_outcome::Timeout{}, R"("Timeout")"},
      {approval_outcome::Rejected{"too risky"}, R"({"tag":"Rejected","reason":"too risky"})"},
      {approval_outcome::Modified{Json::object({{"path", "/tmp/x"}})},
       R"({"tag":"Modified","new_input":{"path":"/tmp/x"}})"},
      {approval_outcome::Modified{Json()}, R"({"tag":"Modified","new_input":null})"},
      {approval_outcome::Escalated{"supervisor"}, R"({"tag":"Escalated","target":"supervisor"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Approval::outcome_to_json(c.outcome).dump(), c.json);
    auto back = Approval::outcome_of_json(Json::parse(c.json).value());
    // Stops the test here, because the next line dereferences the result, which holds no outcome
    // after a refusal.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.outcome);
  }
}

// Leniencies: a missing new_input reads as null, unknown members are ignored, and of two tags the
// first wins, so the third row is Escalated. Refusals come in three kinds: a value that is neither
// an object nor one of the accepted strings has an invalid shape; an object whose tag is absent,
// not a string or without a payload form, such as Approved, has an unknown tag; a payload of the
// wrong type is named by its type, a missing one as null.
TEST(Approval, OutcomeOfJsonLenienciesAndRefusals) {
  struct Case {
    const char* json;
    std::expected<approval_outcome, std::string> expected;
  };
  const auto refused = [](const char* text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {R"({"tag":"Modified"})", approval_outcome::Modified{Json()}},
      {R"({"reason":"r","tag":"Rejected","extra":1})", approval_outcome::Rejected{"r"}},
      {R"({"tag":"Escalated","target":"a","tag":"Rejected"})", approval_outcome::Escalated{"a"}},
      {R"("approved")", refused("approval_outcome_of_json: invalid shape")},
      {R"("Rejected")", refused("approval_outcome_of_json: invalid shape")},
      {"null", refused("approval_outcome_of_json: invalid shape")},
      {"true", refused("approval_outcome_of_json: invalid shape")},
      {"1", refused("approval_outcome_of_json: invalid shape")},
      {R"(["Approved"])", refused("approval_outcome_of_json: invalid shape")},
      {"{}", refused("approval_outcome_of_json: unknown tag")},
      {R"({"tag":1})", refused("approval_outcome_of_json: unknown tag")},
      {R"({"tag":"Approved"})", refused("approval_outcome_of_json: unknown tag")},
      {R"({"tag":"Rejected"})", refused("approval_outcome_of_json: Expected string, got null")},
      {R"({"tag":"Rejected","reason":5})", refused("approval_outcome_of_json: Expected string, got int")},
      {R"({"tag":"Rejected","reason":2.5})", refused("approval_outcome_of_json: Expected string, got float")},
      {R"({"tag":"Escalated","target":{}})", refused("approval_outcome_of_json: Expected string, got object")},
      {R"({"tag":"Escalated","target":[]})", refused("approval_outcome_of_json: Expected string, got array")},
      {R"({"tag":"Escalated","target":false})", refused("approval_outcome_of_json: Expected string, got bool")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Compares value or error as a whole, so a row also fails when a refusal was expected and an
    // outcome came back, or the reverse.
    EXPECT_EQ(Approval::outcome_of_json(Json::parse(c.json).value()), c.expected);
  }
  EXPECT_EQ(Approval::default_timeout, 300.0);
}

// A decision is checked as a whole before anything acts on it: texts that
// are no UTF-8 and numbers its JSON form cannot hold are refused.
TEST(Approval, CheckOutcome) {
  // An empty expected means the outcome is accepted. The rows with raw bytes use ordinary
  // literals, since a raw string would keep \xFF as four characters. ED A0 80 would encode a
  // surrogate, which UTF-8 forbids, and C3 is a lead byte with nothing after it. 1e400 is beyond
  // the range of a double, while the 30-digit integer passes. A fault inside new_input is located
  // by path: /a/1 is the second element of the array under "a"; at the top level no path is added.
  struct Case {
    const char* json;
    std::expected<void, std::string> expected;
  };
  const auto refused = [](const char* text) { return std::unexpected(std::string(text)); };
  const Case cases[] = {
      {R"("Approved")", {}},
      {R"("Timeout")", {}},
      {R"({"tag":"Rejected","reason":"no \u00e9"})", {}},
      {R"({"tag":"Escalated","target":"ops"})", {}},
      {R"({"tag":"Modified","new_input":{"a":[1,2.5,"x",null],"big":123456789012345678901234567890}})", {}},
      {"{\"tag\":\"Rejected\",\"reason\":\"\xFF\"}", refused("approval outcome: reason is not valid UTF-8")},
      {"{\"tag\":\"Escalated\",\"target\":\"\xFF\xFE\"}", refused("approval outcome: target is not valid UTF-8")},
      {"{\"tag\":\"Escalated\",\"target\":\"\xED\xA0\x80\"}", refused("approval outcome: target is not valid UTF-8")},
      {"{\"tag\":\"Modified\",\"new_input\":\"\xC3\"}",
       refused("approval outcome: new_input holds text that is not valid UTF-8")},
      {"{\"tag\":\"Modified\",\"new_input\":{\"a\":[1,\"\xC3\"]}}",
       refused("approval outcome: new_input holds text that is not valid UTF-8 (at /a/1)")},
      {R"({"tag":"Modified","new_input":1e400})", refused("approval outcome: new_input holds a non-finite number")},
      {R"({"tag":"Modified","new_input":{"x":{"y":-1e400}}})",
       refused("approval outcome: new_input holds a non-finite number (at /x/y)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto outcome = Approval::outcome_of_json(Json::parse(c.json).value());
    // Decoding has to succeed even for the rows refused below: bad bytes and oversized numbers get
    // through the parser and outcome_of_json, and only check_outcome rejects them.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(Approval::check_outcome(*outcome), c.expected);
  }
}

// The two readers treat unknown text differently: early stopping falls back to Fail without an
// error, while the max-tokens policy returns an error quoting the text. Both take the lower-case
// and the capitalised spelling only, so "GENERATE" gives Fail and "RETRY" is refused. An empty
// text leaves two spaces in the message.
TEST(Agent_config, DescriptorTexts) {
  using Engine::early_stopping_method;
  using Engine::on_max_tokens_policy;
  const std::pair<const char*, early_stopping_method> methods[] = {
      {"Generate", early_stopping_method::Generate}, {"generate", early_stopping_method::Generate},
      {"GENERATE", early_stopping_method::Fail},     {"force", early_stopping_method::Fail},
      {"", early_stopping_method::Fail},
  };
  for (const auto& [text, method] : methods) EXPECT_EQ(Engine::early_stopping_method_of_text(text), method) << text;

  const std::pair<const char*, std::expected<on_max_tokens_policy, std::string>> policies[] = {
      {"retry", on_max_tokens_policy::Retry},
      {"Retry", on_max_tokens_policy::Retry},
      {"continue", on_max_tokens_policy::Continue},
      {"Continue", on_max_tokens_policy::Continue},
      {"return_partial", on_max_tokens_policy::Return_partial},
      {"Return_partial", on_max_tokens_policy::Return_partial},
      {"RETRY", std::unexpected("Unknown on_max_tokens value: RETRY (expected retry|continue|return_partial)")},
      {"", std::unexpected("Unknown on_max_tokens value:  (expected retry|continue|return_partial)")},
  };
  for (const auto& [text, policy] : policies) EXPECT_EQ(Engine::on_max_tokens_of_text(text), policy) << text;
}

TEST(Agent_config, NeutralDefaultsAndCopiesWithChanges) {
  Engine::agent_config a;
  a.id = "a1";
  EXPECT_EQ(a.max_iterations, 1000000);
  EXPECT_EQ(Types::prompt_text(a.system_prompt), "");
  EXPECT_EQ(Types::zone_of(a.system_prompt), Types::zone_tag::Zone_stable);
  EXPECT_EQ(a.early_stopping_method, Engine::early_stopping_method::Fail);
  EXPECT_TRUE(std::holds_alternative<Types::cache_strategy::No_caching>(a.cache_strategy));
  // One check covers four optional settings, so a failure does not tell which of them was set.
  EXPECT_FALSE(a.context_strategy || a.tool_timeout || a.approval_handler || a.on_max_tokens);
  EXPECT_TRUE(a.middleware.empty() && a.tools.empty());

  // An approval registration copies the agent with a handler that asks the
  // host; the original is untouched.
  auto b = a;
  // The answer is built from the request's tool name, so the last check also shows that the
  // request reached the callback.
  b.approval_handler = Engine::approval_handler::Sync_callback{[](const Engine::approval_request& r) {
    return approval_outcome{approval_outcome::Rejected{"no " + r.tool_name}}; }};
  EXPECT_FALSE(a.approval_handler);
  auto* sync = std::get_if<Engine::approval_handler::Sync_callback>(&*b.approval_handler);
  ASSERT_NE(sync, nullptr);
  // Filled by position: "rm" has to land in tool_name for the expected "no rm".
  Engine::approval_request request{"a1", "rm", Json(), {}, Json::object(), {}};
  EXPECT_EQ(sync->ask(request), approval_outcome{approval_outcome::Rejected{"no rm"}});
}

}  // namespace
}  // namespace vey
