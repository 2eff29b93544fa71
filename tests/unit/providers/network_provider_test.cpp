// What both network providers do alike against the fake model server: status
// mapping, timeouts, refused connections, cut-off streams and error events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "core/engine/stream_stop.hpp"
#include "fake_server.hpp"
#include "platform/fiber.hpp"
#include "provider_fixtures.hpp"
#include "providers/anthropic_provider.hpp"
#include "providers/openai_provider.hpp"

namespace vey {
namespace {

using test::Fake_server;
using test::outcome_text;
using Clock = std::chrono::steady_clock;

// Each row adapts the shared test bodies to one provider: the name goes into expected error texts
// as well as failure labels, so changing it changes what the tests demand.
struct Flavour {
  std::string_view name;
  std::string_view answer_key;  // the fake's answer kind
  std::string_view api_path;    // appended to the fake's origin in the base URL
  std::function<Engine::llm_service(const std::string& base_url, bool with_network)> make;
};

// Adding a row here runs the new provider through the tests that loop over this table. Some of
// them also choose expected text or a scripted response by comparing answer_key with "openai", and
// would treat a third kind as Anthropic.
const Flavour kFlavours[] = {
    {"Anthropic", "anthropic", "",
     [](const std::string& base_url, bool with_network) {
       auto provider = Anthropic_provider::create(Types::llm_provider_config::Anthropic{"key", base_url}).value();
       // Attaching the network is a separate step from creation, so that NoNetworkYet can pass
       // false and get a service whose provider exists but cannot send anything.
       if (with_network) Anthropic_provider::set_network(*provider);
       return Anthropic_provider::service(provider);
     }},
    {"OpenAI", "openai", "/v1",
     [](const std::string& base_url, bool with_network) {
       auto provider = Openai_provider::create(Types::llm_provider_config::Openai{"key", base_url, std::nullopt,
                                                                                  std::nullopt, std::nullopt})
                           .value();
       if (with_network) Openai_provider::set_network(*provider);
       return Openai_provider::service(provider, true);
     }},
};

std::string base_url(int port, const Flavour& flavour) {
  return fmt::format("http://127.0.0.1:{}{}", port, flavour.api_path);
}

auto conversation() { return test::conversation_of({test::text_message(Types::message_role::User, "hi")}); }

Result<Types::llm_response> complete(const Engine::llm_service& service) {
  return service.complete(test::model_named("m"), {}, conversation());
}

Result<Types::llm_response> structured(const Engine::llm_service& service) {
  return service.complete_structured(test::model_named("m"), {}, conversation(), Json::object({{"type", "object"}}));
}

// The chunks delivered on the way end up in the log even when the call fails, so a caller can
// check the outcome and the deltas separately.
Result<Types::stream_complete> stream(const Engine::llm_service& service, test::Chunk_log& log) {
  return service.stream(test::model_named("m"), {}, conversation(), Types::stream_config{30.0, std::nullopt, 4096},
                        log.callback());
}

// Measured on the steady clock, so a change of the system time during a test cannot distort the
// elapsed seconds.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The request timeout is set on Http_client itself, not on a service, so it outlives a single
// test. SetUp and TearDown bracket each test with known values.
class Network_provider : public ::testing::Test {
 protected:
  void SetUp() override {
    Http_client::set_clock();
    Http_client::set_request_timeout(10.0);
  }
  // Runs after a failed assertion too, so the one second timeout of TimeoutsAreTimeout does not
  // leak into later tests.
  void TearDown() override { Http_client::set_request_timeout(60.0); }
};

// One fake server per provider holds the whole script, and the requests below must follow the
// order of the scripted responses: the plain cases, the streamed cases, then one good stream. A
// request added or left out in between would pair every later expectation with the wrong response.
TEST_F(Network_provider, StatusMapping) {
  struct Case {
    std::string_view response, want;
  };
  // 408 and 504 both become Timeout, while 500 and 529 share the server error text. 402 and 201
  // fall through to "Unexpected HTTP", so a 2xx other than 200 is not read as an answer here. The
  // body is passed on whole, line break included, except for 429, 408 and 504, which carry no
  // text, and 401, whose "who?" gives way to a fixed message.
  const Case plain[] = {
      {R"({"status": 429, "body": "slow down"})", "Rate_limited"},
      {R"({"status": 408, "body": "x"})", "Timeout"},
      {R"({"status": 504, "body": "x"})", "Timeout"},
      {R"({"status": 400, "body": "bad\nrequest"})", "Invalid_input: bad\nrequest"},
      {R"({"status": 401, "body": "who?"})", "Permission_denied: Invalid API key"},
      {R"({"status": 403, "body": "forbidden"})", "Permission_denied: forbidden"},
      {R"({"status": 500, "body": "boom"})", "External_failure: Server error 500: boom"},
      {R"({"status": 529, "body": "overloaded"})", "External_failure: Server error 529: overloaded"},
      {R"({"status": 402, "body": "pay"})", "External_failure: Unexpected HTTP 402: pay"},
      {R"({"status": 201, "json": {"created": true}})", "External_failure: Unexpected HTTP 201: {\"created\":true}"},
      {R"({"status": 200, "body": "not json"})", "Internal: JSON parse error at line 1, column 1: invalid literal"},
  };
  // On the streaming path only the first line of an error body reaches the message: "first
  // line\nsecond" is reported as "first line", where a plain request keeps both lines. An empty
  // body leaves the text ending after the colon and blank.
  const Case streamed[] = {
      {R"({"status": 429, "body": "slow down\nsecond"})", "Rate_limited"},
      {R"({"status": 400, "body": "first line\nsecond"})", "Invalid_input: first line"},
      {R"({"status": 503, "body": ""})", "External_failure: Server error 503: "},
  };
  for (const auto& flavour : kFlavours) {
    std::string responses;
    // Each response brings its own trailing comma, which is what separates the last of them from
    // the literal 201 entry that closes the list.
    for (const auto& c : plain) responses += std::string(c.response) + ",";
    for (const auto& c : streamed) responses += std::string(c.response) + ",";
    Fake_server fake(fmt::format(R"({{"responses": [{}{{"status": 201, "{}": {{"text": "ok", "text_chunks": ["ok"]}}}}]}})", responses,
                                 flavour.answer_key));
    auto service = flavour.make(base_url(fake.port(), flavour), true);
    for (const auto& c : plain) EXPECT_EQ(outcome_text(complete(service)), c.want) << flavour.name << " " << c.response;
    for (const auto& c : streamed) {
      test::Chunk_log log;
      EXPECT_EQ(outcome_text(stream(service, log)), c.want) << flavour.name << " " << c.response;
    }
    test::Chunk_log log;
    EXPECT_EQ(outcome_text(stream(service, log)), "ok") << flavour.name << ": any 2xx status is read as a stream";
    // The OpenAI stream opens with a delta whose content is the empty string, and that is
    // delivered as a chunk of its own. Anthropic's log starts directly with "ok".
    EXPECT_EQ(log.text(), flavour.answer_key == "openai" ? "[\"Text_delta\",{\"text\":\"\"}]\n[\"Text_delta\",{\"text\":\"ok\"}]\n"
                                                         : "[\"Text_delta\",{\"text\":\"ok\"}]\n");
  }
}

// The error text names both the provider and the kind of request, for example "Network error
// during OpenAI structured request", so the three entry points must keep distinct wordings.
TEST_F(Network_provider, RefusedConnection) {
  const int port = test::closed_port();
  for (const auto& flavour : kFlavours) {
    auto service = flavour.make(base_url(port, flavour), true);
    test::Chunk_log log;
    EXPECT_EQ(outcome_text(complete(service)), fmt::format("External_failure: Network error during {} request", flavour.name));
    EXPECT_EQ(outcome_text(structured(service)),
              fmt::format("External_failure: Network error during {} structured request", flavour.name));
    EXPECT_EQ(outcome_text(stream(service, log)), fmt::format("External_failure: Network error during {} stream", flavour.name));
  }
}

// The missing network has to be noticed before any connection is tried: the port is closed, so an
// attempt would give External_failure instead of Internal. The error comes back as a result from
// all three entry points.
TEST_F(Network_provider, NoNetworkYet) {
  for (const auto& flavour : kFlavours) {
    auto service = flavour.make(base_url(test::closed_port(), flavour), false);
    test::Chunk_log log;
    for (const auto& got : {outcome_text(complete(service)), outcome_text(structured(service)),
                            outcome_text(stream(service, log))}) {
      EXPECT_EQ(got, "Internal: Network not initialized; call set_network first") << flavour.name;
    }
  }
}

// Creation accepts the malformed address, since make unwraps the provider before any request. The
// port is parsed when complete runs, and the word "port" then fails as an integer.
TEST_F(Network_provider, BadBaseUrl) {
  for (const auto& flavour : kFlavours) {
    auto service = flavour.make("http://127.0.0.1:port", true);
    EXPECT_EQ(outcome_text(complete(service)), "Invalid_input: integer parse failed: URL port") << flavour.name;
  }
}

// The client timeout of 1 second is shorter than both scripted waits, 4 seconds after the headers
// and a delay of 3.5 seconds, so the client must give up before the fake goes on. If it waited
// them out, the streams would end in text and not in Timeout.
TEST_F(Network_provider, TimeoutsAreTimeout) {
  Http_client::set_request_timeout(1.0);
  for (const auto& flavour : kFlavours) {
    // The answer key is used twice, hence the numbered placeholder {0}. Doubled braces are fmt's
    // escape for the literal braces of the JSON.
    Fake_server fake(fmt::format(R"({{"responses": [{{"hang": true}},
        {{"{0}": {{"text": "late"}}, "pause_after_headers": 4}},
        {{"{0}": {{"text": "a long answer in pieces", "text_chunks": ["a ", "long ", "answer"]}}, "delay": 3.5}}]}})",
                                 flavour.answer_key));
    auto service = flavour.make(base_url(fake.port(), flavour), true);
    auto start = Clock::now();
    EXPECT_EQ(outcome_text(complete(service)), "Timeout") << flavour.name;
    double took = seconds_since(start);
    // The lower bound shows that the call really waited for about the configured second and did
    // not fail at once; the upper one leaves room for a slow machine.
    EXPECT_GT(took, 0.8);
    EXPECT_LT(took, 5.0);
    for (std::string_view what : {"no line after the head", "a pause mid-stream"}) {
      test::Chunk_log log;
      start = Clock::now();
      EXPECT_EQ(outcome_text(stream(service, log)), "Timeout") << flavour.name << ": " << what;
      EXPECT_LT(seconds_since(start), 6.0) << what;
    }
  }
}

TEST_F(Network_provider, CutOffStreamsAndErrorEvents) {
  struct Case {
    std::string_view name;
    std::string_view anthropic, openai;  // responses
    std::string_view want;
  };
  // A body that ends in good order but lacks the provider's end of answer is reported exactly like
  // a dropped connection, so partial text cannot pass for a full answer. For an error event the
  // server's message is kept and its type, such as "overloaded_error", does not show in the text.
  const Case cases[] = {
      {"connection closed mid-body", R"({"anthropic": {"text": "abc", "text_chunks": ["a", "b", "c"]}, "cut_after": 4})",
       R"({"openai": {"text": "abc", "text_chunks": ["a", "b", "c"]}, "cut_after": 3})",
       "External_failure: stream ended before completion"},
      {"body ends without the end of the answer",
       R"({"events": [{"event": "message_start", "data": {"message": {"usage": {"input_tokens": 1}}}}]})",
       R"({"events": [{"data": {"choices": [{"delta": {"content": "a"}, "finish_reason": null}]}}]})",
       "External_failure: stream ended before completion"},
      {"error event", R"({"events": [{"event": "error", "data": {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}}]})",
       R"({"events": [{"data": {"error": {"message": "Overloaded", "type": "server_error"}}}]})",
       "External_failure: Overloaded"},
  };
  for (const auto& flavour : kFlavours) {
    std::string responses;
    for (const auto& c : cases) responses += std::string(flavour.answer_key == "openai" ? c.openai : c.anthropic) + ",";
    // No literal entry follows the cases here, so the last comma must go for the script to be
    // valid JSON. This relies on there being at least one case, as pop_back on an empty string is
    // undefined.
    responses.pop_back();
    Fake_server fake(fmt::format(R"({{"responses": [{}]}})", responses));
    auto service = flavour.make(base_url(fake.port(), flavour), true);
    for (const auto& c : cases) {
      test::Chunk_log log;
      EXPECT_EQ(outcome_text(stream(service, log)), c.want) << flavour.name << ": " << c.name;
    }
  }
}

// A server that streams without end used to grow the process until the
// kernel killed it: the stream's bytes now count against the body limit.
TEST_F(Network_provider, EndlessStreamEndsAtTheBodyLimit) {
  for (const auto& flavour : kFlavours) {
    Fake_server fake(fmt::format(R"({{"responses": [{{"endless": {{"{}": "{}"}}}}]}})", flavour.answer_key,
                                 std::string(1000, 'x')));
    auto service = flavour.make(base_url(fake.port(), flavour), true);
    // A bare counter, unlike Chunk_log, keeps the test from storing some 100 MB of text itself.
    std::size_t chunks = 0;
    auto result = service.stream(test::model_named("m"), {}, conversation(), Types::stream_config{},
                                 [&](const Types::llm_response_chunk&) { ++chunks; });
    EXPECT_EQ(outcome_text(result), "Invalid_input: HTTP response body exceeds 104857600 bytes") << flavour.name;
    // The limit of 104857600 bytes is 100 * 1024 * 1024. With 1000 letters in each event at most
    // 104857 fit, and more than 50000 must arrive, which holds while an event takes fewer than
    // about 2097 bytes on the wire. The chunks before the limit are thus delivered, not held back.
    EXPECT_GT(chunks, 50000u) << flavour.name;
  }
}

// A stop used to be noticed only by the chunk callback, so a stream of
// keep-alives (or of text after the stop) held the run for ever.
TEST_F(Network_provider, StopRequestEndsAStreamWithoutChunks) {
  for (const auto& flavour : kFlavours) {
    for (std::string_view endless : {R"({"keep_alive": true})", R"({"openai": "x", "anthropic": "x"})"}) {
      // The endless value goes in as a format argument, so its own braces are not doubled like
      // those of the surrounding template.
      Fake_server fake(fmt::format(R"({{"responses": [{{"endless": {}, "every": 0.05}}]}})", endless));
      auto service = flavour.make(base_url(fake.port(), flavour), true);
      const auto start = Clock::now();
      // False for the first half second and true from then on, so it does not matter at which poll
      // the stop is noticed.
      auto stop_after = [start] { return seconds_since(start) > 0.5; };
      int chunks = 0;
      auto absorb = [&](const Types::llm_response_chunk&) { ++chunks; };
      // Cancellation leaves as an exception and not as a failed Result. It has to pass through
      // both the provider's stream and with_request.
      EXPECT_THROW(Stream_stop::with_request(stop_after,
                                             [&] {
                                               return service.stream(test::model_named("m"), {}, conversation(),
                                                                     Types::stream_config{}, absorb);
                                             }),
                   Stream_cancelled)
          << flavour.name << " " << endless;
      EXPECT_LT(seconds_since(start), 2.0) << flavour.name << " " << endless;
    }
  }
}

TEST_F(Network_provider, HostStreamStopPassesThrough) {
  for (const auto& flavour : kFlavours) {
    Fake_server fake(fmt::format(R"({{"responses": [{{"{}": {{"text": "abc", "text_chunks": ["a", "b", "c"]}}}}]}})",
                                 flavour.answer_key));
    auto service = flavour.make(base_url(fake.port(), flavour), true);
    int seen = 0;
    Engine::chunk_callback stop_after_first = [&](const Types::llm_response_chunk& chunk) {
      // Chunks of other kinds are not counted, because the type test comes first. The second text
      // delta is "b" for Anthropic but "a" for OpenAI, whose first one is empty; either way the
      // throw comes while text is still outstanding.
      if (std::holds_alternative<Types::llm_response_chunk::Text_delta>(chunk) && ++seen == 2) throw Stream_cancelled();
    };
    EXPECT_THROW(service.stream(test::model_named("m"), {}, conversation(), Types::stream_config{}, stop_after_first),
                 Stream_cancelled)
        << flavour.name;
  }
}

// An assistant message with open tool calls is followed by a user message that holds no results
// for them. The fake has no scripted responses, so the refusal is not scripted either, and the
// brace after "Invalid_input: " matches a JSON error body passed on as in the 400 case of
// StatusMapping.
TEST_F(Network_provider, RefusalsOfTheRealApis) {
  using Types::message_role;
  Types::message calling{};
  calling.role = message_role::Assistant;
  // The message carries calls in both places a message can hold them, t1 in the call list and t2
  // as a content block. Only t1 is looked for in the error.
  calling.tool_calls = {{"t1", "f", Json::object()}};
  calling.content_blocks.push_back(Types::content_block::Tool_use_block{"t2", "g", Json::object(), std::nullopt});
  auto unanswered = test::conversation_of({test::text_message(message_role::User, "x"), calling,
                                           test::text_message(message_role::User, "y")});
  for (const auto& flavour : kFlavours) {
    Fake_server fake(R"({"responses": []})");
    auto service = flavour.make(base_url(fake.port(), flavour), true);
    auto got = service.complete(test::model_named("m"), {}, unanswered);
    // Must be fatal, since reading error() below needs a failed result.
    ASSERT_FALSE(got) << flavour.name;
    std::string text = error_text(got.error());
    EXPECT_TRUE(text.starts_with("Invalid_input: {")) << text;
    EXPECT_NE(text.find("t1"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vey
