// Each network provider against the fake model server: the request on the
// wire, byte for byte, and what comes back of the API's own answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake_server.hpp"
#include "provider_fixtures.hpp"
#include "providers/anthropic_provider.hpp"
#include "providers/openai_provider.hpp"

namespace vey {
namespace {

using Types::message_role;
using test::Fake_server;

// Both settings go to Http_client itself and not to one provider, so they are made before each
// test creates its provider and hold for whichever provider that is.
class Provider_exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    Http_client::set_clock();
    Http_client::set_request_timeout(10.0);
  }
};

// A user question, an assistant tool call and its result.
Types::conversation tool_round() {
  // The same four messages serve both APIs, which place them differently. Anthropic takes the
  // system text out into a top-level "system" field and sends the tool result as a user turn;
  // OpenAI keeps both in "messages" under the roles "system" and "tool".
  Types::message call = test::text_message(message_role::Assistant, "Checking.");
  call.tool_calls = {{"call_1", "get_weather", Json::object({{"city", "Paris"}})}};
  Types::message result = test::text_message(message_role::Tool, "sunny");
  // The id must equal that of the call above: it is what ties the result to its call on the wire,
  // as "tool_use_id" for Anthropic and "tool_call_id" for OpenAI.
  result.tool_call_id = "call_1";
  // The name reaches the wire in the OpenAI body only; the expected Anthropic body has no place
  // for it.
  result.name = "get_weather";
  return test::conversation_of({test::text_message(message_role::System, "Be brief."),
                                test::text_message(message_role::User, "Weather?"), call, result});
}

// Builds the whole expected request, so a changed header order or spacing fails the comparison
// too. Each line in `headers` must end with its own \r\n, because Content-Type follows it
// directly. Content-Length is counted from `body` in bytes, so an expected body can be edited
// without touching a number.
std::string http_request(std::string_view path, std::string_view headers, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, headers, body.size(), body);
}

// `path` becomes part of the base URL and the provider adds its endpoint behind it: "/proxy" gives
// "/proxy/v1/messages", and the empty default gives "/v1/messages".
std::shared_ptr<Anthropic_provider::t> anthropic_at(int port, std::string_view path = "") {
  auto provider = Anthropic_provider::create(
                      Types::llm_provider_config::Anthropic{"sk-ant", fmt::format("http://127.0.0.1:{}{}", port, path)})
                      .value();
  Anthropic_provider::set_network(*provider);
  return provider;
}

// Here the base URL already ends in "/v1", so the provider adds just "/chat/completions" or
// "/embeddings". Left at nullopt, `organization` sends no OpenAI-Organization header and
// `cache_key` no "prompt_cache_key" field. "embed-small" is the model named in embedding requests;
// chat requests take theirs from the model config.
std::shared_ptr<Openai_provider::t> openai_at(int port, std::optional<std::string> organization = std::nullopt,
                                              std::optional<std::string> cache_key = std::nullopt) {
  auto provider = Openai_provider::create(Types::llm_provider_config::Openai{
                                              "sk-oa", fmt::format("http://127.0.0.1:{}/v1", port), organization,
                                              "embed-small", cache_key})
                      .value();
  Openai_provider::set_network(*provider);
  return provider;
}

// A failed exchange gives its error text in place of the JSON, so the comparison in the test
// prints the reason for the failure and no separate check of the result is needed.
std::string response_json(const Result<Types::llm_response>& response) {
  return response ? Types::llm_response_to_json(*response).dump() : error_text(response.error());
}

std::string summary_json(const Result<Types::stream_complete>& summary) {
  return summary ? Types::stream_complete_to_json(*summary).dump() : error_text(summary.error());
}

TEST_F(Provider_exchange, AnthropicComplete) {
  Fake_server fake(R"({"responses": [{"anthropic": {"model": "claude-test", "text": "It is sunny.",
      "tool_calls": [{"id": "toolu_9", "name": "log", "input": {"n": 1}}],
      "usage": {"input_tokens": 30, "output_tokens": 12, "cache_creation_input_tokens": 3, "cache_read_input_tokens": 7}}}]})");
  auto provider = anthropic_at(fake.port(), "/proxy");
  auto got = Anthropic_provider::complete(*provider, test::model_named("claude-test"), {}, tool_round());
  // The total is the sum of input and output, 30 + 12 = 42; the cache counts 3 and 7 are not added
  // to it. They keep their own two fields, and "cached_tokens" stays 0 for this provider.
  EXPECT_EQ(response_json(got),
            R"({"text":"It is sunny.","reasoning_content":null,"tool_calls":[{"id":"toolu_9","name":"log","arguments":{"n":1}}],)"
            R"("finish_reason":["Tool_calls"],"usage":{"prompt_tokens":30,"completion_tokens":12,"total_tokens":42,"cached_tokens":0,)"
            R"("cache_creation_input_tokens":3,"cache_read_input_tokens":7},"model":"claude-test"})");
  // Requests are numbered from 1. The text is compared whole, so the order of the JSON keys
  // counts. "temperature" comes from model_named, while "max_tokens" is 4096 although the test's
  // model config sets no limit.
  EXPECT_EQ(fake.request(1),
            http_request("/proxy/v1/messages", "x-api-key: sk-ant\r\nanthropic-version: 2023-06-01\r\n",
                         R"({"system":[{"type":"text","text":"Be brief."}],"model":"claude-test","messages":[)"
                         R"({"role":"user","content":[{"type":"text","text":"Weather?"}]},)"
                         R"({"role":"assistant","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}}]},)"
                         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"sunny"}]}],)"
                         R"("max_tokens":4096,"temperature":0.7})"));
}

TEST_F(Provider_exchange, AnthropicStream) {
  // With "args_chunks" 2 the seven bytes of {"n":1} arrive as {"n" and :1}, four and three bytes.
  // Neither half is valid JSON, so the provider has to pass argument text on as it comes and not
  // parse each piece.
  Fake_server fake(R"({"responses": [{"anthropic": {"text": "It is sunny.", "text_chunks": ["It is ", "sunny."],
      "tool_calls": [{"id": "toolu_9", "name": "log", "input": {"n": 1}}], "args_chunks": 2,
      "usage": {"input_tokens": 30, "output_tokens": 12, "cache_read_input_tokens": 7}}, "delay": 0.005}]})");
  auto provider = anthropic_at(fake.port());
  test::Chunk_log log;
  auto got = Anthropic_provider::stream(*provider, test::model_named("claude-test"), {}, tool_round(),
                                        Types::stream_config{}, log.callback());
  // The name of a tool is reported once, in the start chunk; later argument pieces carry just the
  // id, by which a receiver joins them to their call.
  EXPECT_EQ(log.text(),
            "[\"Text_delta\",{\"text\":\"It is \"}]\n[\"Text_delta\",{\"text\":\"sunny.\"}]\n"
            "[\"Tool_call_start\",{\"tool_call_id\":\"toolu_9\",\"name\":\"log\"}]\n"
            "[\"Tool_call_delta\",{\"tool_call_id\":\"toolu_9\",\"args_json\":\"{\\\"n\\\"\"}]\n"
            "[\"Tool_call_delta\",{\"tool_call_id\":\"toolu_9\",\"args_json\":\":1}\"}]\n");
  // Five chunks are two of text, one tool call start and two of arguments. The usage and the
  // finish reason come in the returned summary and not through the callback. The answer leaves out
  // the cache creation count, which is then 0.
  EXPECT_EQ(summary_json(got),
            R"({"final_usage":{"prompt_tokens":30,"completion_tokens":12,"total_tokens":42,"cached_tokens":0,)"
            R"("cache_creation_input_tokens":0,"cache_read_input_tokens":7},"finish_reason":["Tool_calls"],"chunks_received":5})");
  // Only the start of the body is looked for: streaming puts "stream" before the "system" field
  // that opens the body of a plain completion.
  EXPECT_NE(fake.request(1).find(R"({"stream":true,"system":)"), std::string::npos);
}

TEST_F(Provider_exchange, AnthropicStructuredAndEmbeddings) {
  Fake_server fake(R"({"responses": [{"anthropic": {"text": "{\"a\":1}", "stop_reason": "end_turn"}}]})");
  auto provider = anthropic_at(fake.port());
  // The schema travels as "output_config" in the request, and the answer comes back as JSON text
  // in `text`, not as a parsed value.
  auto got = Anthropic_provider::complete_structured(
      *provider, test::model_named("c"), {},
      test::conversation_of({test::text_message(message_role::User, "json please")}),
      Json::parse(R"({"type":"object","properties":{"a":{"type":"integer"}}})").value());
  ASSERT_TRUE(got) << error_text(got.error());
  EXPECT_EQ(got->text, "{\"a\":1}");
  // The body is the last part of a request, so a match at the end that begins with the opening
  // brace covers the whole body and leaves out just the request line and headers.
  EXPECT_TRUE(fake.request(1).ends_with(
      R"({"output_config":{"format":{"type":"json_schema","schema":{"type":"object","properties":{"a":{"type":"integer"}}}}},)"
      R"("model":"c","messages":[{"role":"user","content":[{"type":"text","text":"json please"}]}],"max_tokens":4096,"temperature":0.7})"));

  auto vectors = Anthropic_provider::embed(*provider, {"a"});
  ASSERT_FALSE(vectors);
  EXPECT_EQ(error_text(vectors.error()), "Embedding_unsupported");
  // The count is still the one request of the structured completion, which shows that embed
  // refused without going to the network.
  EXPECT_EQ(fake.request_count(), 1);
}

TEST_F(Provider_exchange, OpenaiComplete) {
  Fake_server fake(R"({"responses": [{"openai": {"model": "gpt-test", "text": "It is sunny.", "reasoning": "hm",
      "usage": {"prompt_tokens": 21, "completion_tokens": 8, "total_tokens": 29, "prompt_tokens_details": {"cached_tokens": 4}}}}]})");
  // The two optional values show up in different places below: "org-7" as a header, "cache-1" as
  // the first field of the body.
  auto provider = openai_at(fake.port(), "org-7", "cache-1");
  auto got = Openai_provider::complete(*provider, test::model_named("gpt-test"), {}, tool_round());
  // The cached count 4 is taken from the nested "prompt_tokens_details" and is part of the 21
  // prompt tokens, so the total stays 21 + 8 = 29. An answer without tool calls gives null and not
  // an empty list.
  EXPECT_EQ(response_json(got),
            R"({"text":"It is sunny.","reasoning_content":"hm","tool_calls":null,"finish_reason":["Stop"],)"
            R"("usage":{"prompt_tokens":21,"completion_tokens":8,"total_tokens":29,"cached_tokens":4,)"
            R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0},"model":"gpt-test"})");
  // Tool arguments are sent as a string that holds JSON, hence the escaped quotes, where the
  // Anthropic request carries them as an object.
  EXPECT_EQ(fake.request(1),
            http_request("/v1/chat/completions", "OpenAI-Organization: org-7\r\nAuthorization: Bearer sk-oa\r\n",
                         R"({"prompt_cache_key":"cache-1","model":"gpt-test","messages":[{"content":"Be brief.","role":"system"},)"
                         R"({"content":"Weather?","role":"user"},)"
                         R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}],"content":"Checking.","role":"assistant"},)"
                         R"({"name":"get_weather","tool_call_id":"call_1","content":"sunny","role":"tool"}],"temperature":0.7})"));
}

TEST_F(Provider_exchange, OpenaiStream) {
  struct Case {
    std::string_view name, answer, want_chunks;
  };
  // Both answers are expected to open with a Text_delta of empty text, which is passed on and
  // counted like the others. The first case then has 2 reasoning, 2 text and twice 3 tool chunks,
  // 11 in all; the second has twice 2 tool chunks, 5 in all. With two calls in one delta, each
  // call's start must still come directly before its own arguments.
  const Case cases[] = {
      {"one call per delta",
       R"({"text": "Hi", "text_chunks": ["H", "i"], "reasoning": "ab", "tool_calls": [{"id": "call_a", "name": "f", "input": {"x": 1}}, {"id": "call_b", "name": "g", "input": {}}], "args_chunks": 2})",
       "[\"Text_delta\",{\"text\":\"\"}]\n[\"Reasoning_delta\",{\"text\":\"a\"}]\n[\"Reasoning_delta\",{\"text\":\"b\"}]\n"
       "[\"Text_delta\",{\"text\":\"H\"}]\n[\"Text_delta\",{\"text\":\"i\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"call_a\",\"name\":\"f\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_a\",\"args_json\":\"{\\\"x\\\"\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_a\",\"args_json\":\":1}\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"call_b\",\"name\":\"g\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_b\",\"args_json\":\"{\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_b\",\"args_json\":\"}\"}]\n"},
      {"every call in one delta",
       R"({"tool_calls": [{"id": "call_a", "name": "f", "input": {"x": 1}}, {"id": "call_b", "name": "g", "input": {}}], "calls_in_one_delta": true})",
       "[\"Text_delta\",{\"text\":\"\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"call_a\",\"name\":\"f\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_a\",\"args_json\":\"{\\\"x\\\":1}\"}]\n"
       "[\"Tool_call_start\",{\"tool_call_id\":\"call_b\",\"name\":\"g\"}]\n"
       "[\"Tool_call_delta\",{\"tool_call_id\":\"call_b\",\"args_json\":\"{}\"}]\n"},
  };
  for (const auto& c : cases) {
    // The doubled braces are fmt's escape for single ones. `answer` goes in as an argument, so its
    // own braces are left as they are.
    Fake_server fake(fmt::format(R"({{"responses": [{{"openai": {}}}]}})", c.answer));
    auto provider = openai_at(fake.port());
    test::Chunk_log log;
    auto got = Openai_provider::stream(*provider, test::model_named("gpt-test"), {},
                                       test::conversation_of({test::text_message(message_role::User, "hi")}),
                                       Types::stream_config{}, log.callback());
    EXPECT_EQ(log.text(), c.want_chunks) << c.name;
    // Taking the expected count from the log lets one summary text serve both cases, and ties
    // "chunks_received" to the number of callback calls.
    auto chunks = static_cast<std::int64_t>(log.chunks.size());
    EXPECT_EQ(summary_json(got),
              fmt::format(R"({{"final_usage":{{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cached_tokens":0,)"
                          R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0}},"finish_reason":["Tool_calls"],"chunks_received":{}}})",
                          chunks))
        << c.name;
    // OpenAI reports usage in a stream only when "include_usage" asks for it; without that field
    // the summary would have no token counts to show.
    EXPECT_TRUE(fake.request(1).ends_with(
        R"({"stream":true,"stream_options":{"include_usage":true},"model":"gpt-test","messages":[{"content":"hi","role":"user"}],"temperature":0.7})"))
        << c.name;
  }
}

TEST_F(Provider_exchange, OpenaiEmbeddings) {
  // The answers are used up in order, one for each request, so the calls below must keep this
  // order. The third gives a string where the embedding's array of numbers belongs.
  Fake_server fake(R"({"responses": [{"embeddings": {"vectors": [[0.5, -0.25], [1, 0]]}},
                                     {"status": 401, "error": {"type": "invalid_api_key", "message": "bad key"}},
                                     {"json": {"data": [{"index": 0, "embedding": "AAAA"}]}}]})");
  auto provider = openai_at(fake.port());
  auto vectors = Openai_provider::embed(*provider, {"first", "second"});
  ASSERT_TRUE(vectors) << error_text(vectors.error());
  // Comparing doubles for equality is sound here because 0.5, -0.25, 1 and 0 are exact in binary.
  // Whole numbers in the JSON must come out as doubles too.
  EXPECT_EQ(*vectors, (std::vector<std::vector<double>>{{0.5, -0.25}, {1.0, 0.0}}));
  EXPECT_EQ(fake.request(1), http_request("/v1/embeddings", "Authorization: Bearer sk-oa\r\n",
                                          R"({"model":"embed-small","input":["first","second"]})"));
  // An empty list of inputs is not answered locally: it is sent as "input":[] and so takes the 401
  // answer. The expected text is the provider's own wording for that status; the server's "bad
  // key" does not appear in it.
  auto refused = Openai_provider::embed(*provider, {});
  EXPECT_EQ(refused ? "ok" : error_text(refused.error()), "Permission_denied: Invalid API key");
  EXPECT_TRUE(fake.request(2).ends_with(R"({"model":"embed-small","input":[]})"));
  auto malformed = Openai_provider::embed(*provider, {"x"});
  EXPECT_EQ(malformed ? "ok" : error_text(malformed.error()),
            "External_failure: OpenAI embeddings response had malformed entries");

  // This provider points at a port with no listener, so the connection itself fails. The error
  // differs in kind from an answer with a bad status and carries neither the address nor the port.
  auto closed = openai_at(test::closed_port());
  auto refused_connection = Openai_provider::embed(*closed, {"x"});
  EXPECT_EQ(refused_connection ? "ok" : error_text(refused_connection.error()),
            "External_failure: Network error during OpenAI embedding request");
}

}  // namespace
}  // namespace vey
