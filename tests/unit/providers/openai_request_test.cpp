// Openai_provider: strict schemas and request bodies, byte for byte.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "provider_fixtures.hpp"
#include "providers/openai_provider.hpp"
#include "unit/types/small_stack.hpp"

namespace vey::Openai_provider {
namespace {

using Types::message_role;
using test::text_message;

using test::parsed;

// Covers the two refusals, a configuration of another provider and an empty key, then the defaults
// and a fully configured provider.
TEST(Openai_provider, Create) {
  using C = Types::llm_provider_config;
  auto wrong = create(C::Anthropic{"k", std::nullopt});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()), "Invalid_input: OpenAI provider requires Openai configuration");
  auto empty = create(C::Openai{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(empty);
  EXPECT_EQ(error_text(empty.error()), "Invalid_input: api_key must not be empty");

  // With every optional setting left out, the base URL and the embedding model get defaults, and
  // without an organization the key is the only header.
  auto defaults = create(C::Openai{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->base_url, "https://api.openai.com/v1");
  EXPECT_EQ((*defaults)->embedding_model, "text-embedding-3-small");
  EXPECT_EQ(build_auth_headers(**defaults), (Http_client::header_list{{"Authorization", "Bearer k"}}));

  auto configured = create(C::Openai{"k", "http://h:1/x", "org-1", "embed-9", "pck"});
  ASSERT_TRUE(configured);
  const t& p = **configured;
  EXPECT_EQ(p.base_url, "http://h:1/x");
  EXPECT_EQ(p.embedding_model, "embed-9");
  EXPECT_EQ(p.prompt_cache_key, "pck");
  // Creation alone leaves the provider without a network; that has to be set before it can send
  // requests.
  EXPECT_FALSE(p.net.load());
  EXPECT_EQ(build_auth_headers(p),
            (Http_client::header_list{{"OpenAI-Organization", "org-1"}, {"Authorization", "Bearer k"}}));
}

TEST(Openai_provider, StrictSchemas) {
  struct Case {
    std::string_view name, schema, want;
    // Compared in full and in order. A kind of change that did not occur has no entry, so an
    // untouched schema gives an empty list.
    std::vector<std::string> notes;
  };
  // A const replaces an enum already there: "a" and ["x"] become ["a"]. In the second case the own
  // "b" stays first, the 3 is dropped for not being a name, and a and c are appended and counted
  // as 2. An object without properties gains empty "properties" and "required". A type list gets
  // neither, but its properties are still walked, and of the doubled const the later value 2 wins.
  const Case cases[] = {
      {"const property, nothing required",
       R"({"type":"object","properties":{"kind":{"const":"a","enum":["x"],"description":"d"},"n":{"type":"integer"}}})",
       R"({"type":"object","properties":{"kind":{"enum":["a"],"description":"d"},"n":{"type":"integer"}},"required":["kind","n"],"additionalProperties":false})",
       {"added additionalProperties:false to 1 object subschema(s)", "marked 2 propert(ies) as required (was missing)",
        "converted 1 const -> enum"}},
      {"own required first, other keys kept after",
       R"({"title":"T","required":["b",3],"type":"object","additionalProperties":false,"properties":{"a":{},"b":{},"c":{}}})",
       R"({"type":"object","properties":{"a":{},"b":{},"c":{}},"required":["b","a","c"],"additionalProperties":false,"title":"T"})",
       {"marked 2 propert(ies) as required (was missing)"}},
      {"nested object in items, additionalProperties true",
       R"({"type":"array","items":{"type":"object","additionalProperties":true,"properties":{"x":{"type":"object"}}}})",
       R"({"type":"array","items":{"type":"object","properties":{"x":{"type":"object","properties":{},"required":[],"additionalProperties":false}},"required":["x"],"additionalProperties":false}})",
       {"added additionalProperties:false to 2 object subschema(s)", "marked 1 propert(ies) as required (was missing)"}},
      {"a type list is not an object schema",
       R"({"type":["object","null"],"properties":{"k":{"const":1,"const":2}}})",
       R"({"type":["object","null"],"properties":{"k":{"enum":[2]}}})", {"converted 1 const -> enum"}},
      {"not a schema", R"("text")", R"("text")", {}},
  };
  for (const auto& c : cases) {
    auto [schema, notes] = normalize_for_openai_strict(parsed(c.schema));
    EXPECT_EQ(schema.dump(), c.want) << c.name;
    EXPECT_EQ(notes, c.notes) << c.name;
  }
}

TEST(Openai_provider, StrictSchemaAsDeepAsTheReaderAdmitsOnASmallStack) {
  // Each level is an object schema holding the next in "properties".
  const int levels = Json::kMaxDepth / 2 - 1;
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"type":"object","properties":{"a":)";
  text += "{}";
  // Closes the two braces each level opened; the innermost {} is already closed.
  text.append(static_cast<std::size_t>(levels) * 2, '}');
  const Json schema = parsed(text);
  // The schema is parsed before this, so it is the normalization that has to cope with the small
  // stack. The result is destroyed inside the lambda as well, which puts its teardown under the
  // same limit.
  Types::testing::on_thread_with_stack(256 * 1024, [&] {
    auto [strict, notes] = normalize_for_openai_strict(schema);
    // The innermost {} has no type and so is not counted as an object, which leaves one object and
    // one property for each level.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         fmt::format("added additionalProperties:false to {} object subschema(s)", levels),
                         fmt::format("marked {} propert(ies) as required (was missing)", levels)}));
  });
}

TEST(Openai_provider, Messages) {
  using B = Types::content_block;
  Types::message tool = text_message(message_role::Tool, "result");
  tool.tool_call_id = "call_1";
  tool.name = "search";
  Types::message calls{};
  calls.role = message_role::Assistant;
  // Arguments are sent as a string holding JSON. They are written anew from the parsed value, so
  // the blanks of this source are gone in the expected text.
  calls.tool_calls = {{"call_1", "search", parsed(R"({"q": "x", "n": 1.5})")}};
  // Set so that the exact comparison below fails if the reasoning ever gets into the request.
  calls.reasoning_content = "never sent";
  Types::message image{};
  image.role = message_role::User;
  // With no text to send, the "content" key is left out altogether; neither an empty string nor
  // the image is written.
  image.content_blocks = {B::Image_block{Types::image_source::Url{"u"}, "image/png", "", std::nullopt}};
  Types::message mixed{};
  mixed.role = message_role::User;
  // The two texts are joined without a separator, "a" and "b" to "ab", and the id "t" of the tool
  // result does not appear.
  mixed.content_blocks = {B::Text_block{"a", std::nullopt}, B::Tool_result_block{"t", "b", std::nullopt}};
  Types::message empty_calls = text_message(message_role::Assistant, "x");
  // An optional that holds an empty list differs from one that is unset: here the "tool_calls" key
  // is written, while the plain messages have no such key.
  empty_calls.tool_calls = std::vector<Types::tool_call>{};

  struct Case {
    std::string_view name;
    Types::message message;
    std::string_view want;
  };
  // The wanted texts fix the key order too, with the optional keys ahead of "content" and "role"
  // last.
  const Case cases[] = {
      {"user", text_message(message_role::User, "hi"), R"({"content":"hi","role":"user"})"},
      {"system", text_message(message_role::System, "s"), R"({"content":"s","role":"system"})"},
      {"tool", tool, R"({"name":"search","tool_call_id":"call_1","content":"result","role":"tool"})"},
      {"assistant calling tools",
       calls, R"({"tool_calls":[{"id":"call_1","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\",\"n\":1.5}"}}],"role":"assistant"})"},
      {"an empty call list is written", empty_calls, R"({"tool_calls":[],"content":"x","role":"assistant"})"},
      {"image only", image, R"({"role":"user"})"},
      {"texts and tool results joined", mixed, R"({"content":"ab","role":"user"})"},
  };
  for (const auto& c : cases) {
    auto got = build_message_json(c.message);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->dump(), c.want) << c.name;
  }
}

TEST(Openai_provider, RequestBodies) {
  test::Log_capture logs;
  Types::model_config minimal = test::model_named("gpt-x");
  Types::model_config full = minimal;
  full.max_tokens = 50;
  full.top_p = 0.25;
  full.stop_sequences = std::vector<std::string>{"a", "b"};
  // Zero is a real setting and must be sent as 0.0; it must not be taken for unset and replaced by
  // the 0.7 of the minimal model.
  full.temperature = 0.0;
  Types::tool_descriptor tool{};
  tool.name = "search";
  tool.description = "Searches.";
  // The const must come out unchanged: schemas of tools are passed on as they are, and only the
  // schema of a structured answer is made strict.
  tool.input_schema = parsed(R"({"type":"object","properties":{"q":{"const":"x"}}})");
  // Has no counterpart in the expected body, so the comparison also shows that this setting is
  // left out for OpenAI.
  tool.cache_control = Types::cache_control{Types::cache_control_type::Ephemeral, std::nullopt};
  auto conversation =
      test::conversation_of({text_message(message_role::System, "s"), text_message(message_role::User, "hi")});

  struct Case {
    std::string_view name;
    Types::model_config model;
    std::vector<Types::tool_descriptor> tools;
    bool stream;
    std::optional<Json> schema;
    std::optional<std::string> cache_key;
    std::string_view want;
  };
  // Optional keys come before "model", "messages" and "temperature" and are absent when unset.
  // Streaming adds "include_usage", which asks the API for the closing event with the token
  // counts. A schema is wrapped in "response_format" with "strict" set, after normalization has
  // added "required" and "additionalProperties".
  const Case cases[] = {
      {"minimal", minimal, {}, false, std::nullopt, std::nullopt,
       R"({"model":"gpt-x","messages":[{"content":"s","role":"system"},{"content":"hi","role":"user"}],"temperature":0.7})"},
      {"streaming with every optional key", full, {tool}, true, std::nullopt, "key-1",
       R"({"tools":[{"type":"function","function":{"name":"search","description":"Searches.","parameters":{"type":"object","properties":{"q":{"const":"x"}}}}}],)"
       R"("stream":true,"stream_options":{"include_usage":true},"stop":["a","b"],"top_p":0.25,"max_tokens":50,"prompt_cache_key":"key-1",)"
       R"("model":"gpt-x","messages":[{"content":"s","role":"system"},{"content":"hi","role":"user"}],"temperature":0.0})"},
      {"structured", minimal, {}, false, parsed(R"({"type":"object","properties":{"a":{"type":"string"}}})"), std::nullopt,
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"structured_output","schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false},"strict":true}},)"
       R"("model":"gpt-x","messages":[{"content":"s","role":"system"},{"content":"hi","role":"user"}],"temperature":0.7})"},
  };
  for (const auto& c : cases) {
    auto body = build_request_body(c.model, c.tools, conversation, c.stream, c.schema, c.cache_key);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, c.want) << c.name;
  }
  // The notes of one normalization are joined with "; " into a single log line. Of the three cases
  // only the structured one passes a schema, so that is the one behind it.
  EXPECT_TRUE(logs.has("OpenAI strict-mode schema normalization: added additionalProperties:false to 1 object "
                       "subschema(s); marked 1 propert(ies) as required (was missing)"));
}

TEST(Openai_provider, UnwritableArgumentsAreRefused) {
  Types::message calls{};
  calls.role = message_role::Assistant;
  // The value exceeds the range of a double, which ends near 1.8e308, and JSON has no way to write
  // infinity. The whole body is therefore refused as Invalid_input, and no altered number is sent.
  calls.tool_calls = {{"c", "f", parsed("[1e999]")}};  // reads as infinity
  auto body = build_request_body(test::model_named("m"), {}, test::conversation_of({calls}));
  ASSERT_FALSE(body);
  EXPECT_TRUE(std::holds_alternative<Types::error_category::Invalid_input>(body.error()));
}

}  // namespace
}  // namespace vey::Openai_provider
