// Anthropic_provider: request bodies, byte for byte.
#include <gtest/gtest.h>

#include "provider_fixtures.hpp"
#include "providers/anthropic_provider.hpp"

namespace vey::Anthropic_provider {
namespace {

using Types::content_block;
using Types::message_role;
using test::text_message;

// Checks the JSON sent to Anthropic as exact text, so a changed key order fails just as a changed
// value does. The tests build up from provider creation and single content blocks to messages and
// whole request bodies, where build_request_body brings together tools, system prompt, messages
// and model settings. System messages take a separate path: extract_system_prompt takes them out
// of the conversation, and they appear under "system". This helper makes the cache marks used
// throughout; without an argument the mark has no lifetime, and "ttl" is left out of the JSON.
Types::cache_control cache(std::optional<Types::cache_ttl> ttl = std::nullopt) {
  return {Types::cache_control_type::Ephemeral, ttl};
}

using test::parsed;

// A configuration of another kind and an empty key are both refused with Invalid_input, before a
// provider exists. Only a missing URL is filled in; a given one keeps its port and path unchanged.
TEST(Anthropic_provider, Create) {
  using C = Types::llm_provider_config;
  struct Case {
    std::string_view name;
    C config;
    std::string want;  // error text, or the base URL
  };
  const Case cases[] = {
      {"wrong kind", C::Ollama{"http://h"}, "Invalid_input: Anthropic provider requires Anthropic configuration"},
      {"empty key", C::Anthropic{"", std::nullopt}, "Invalid_input: api_key must not be empty"},
      {"default origin", C::Anthropic{"k", std::nullopt}, "https://api.anthropic.com"},
      {"configured URL kept as given", C::Anthropic{"k", "http://proxy:8080/a"}, "http://proxy:8080/a"},
  };
  for (const auto& c : cases) {
    auto got = create(c.config);
    EXPECT_EQ(got ? (*got)->base_url : error_text(got.error()), c.want) << c.name;
    // The fields can be read only when create succeeded; the refused cases end with the text
    // comparison above.
    if (got) {
      EXPECT_EQ((*got)->api_key, "k");
      // A new provider starts with net empty; create does not fill it.
      EXPECT_FALSE((*got)->net.load());
      EXPECT_EQ(auth_headers(**got), (Http_client::header_list{{"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}));
    }
  }
}

// When a block has a cache mark, "cache_control" comes before "type"; without one the key is
// absent, not null. The lifetimes are written as "5m" and "1h".
TEST(Anthropic_provider, ContentBlocks) {
  using B = content_block;
  struct Case {
    std::string_view name;
    content_block block;
    std::string_view want;
  };
  // An image keeps its data in two places. If the Base64 source is empty, the data on the block is
  // sent, as "WFla" shows. A URL image sends neither its media type nor its data.
  const Case cases[] = {
      {"text", B::Text_block{"hi", std::nullopt}, R"({"type":"text","text":"hi"})"},
      {"text, one-hour cache first", B::Text_block{"hi", cache(Types::cache_ttl::One_hour)},
       R"({"cache_control":{"type":"ephemeral","ttl":"1h"},"type":"text","text":"hi"})"},
      {"tool use", B::Tool_use_block{"t1", "f", parsed(R"({"a":[1,null]})"), cache(Types::cache_ttl::Five_min)},
       R"({"cache_control":{"type":"ephemeral","ttl":"5m"},"type":"tool_use","id":"t1","name":"f","input":{"a":[1,null]}})"},
      {"tool result", B::Tool_result_block{"t1", "out", cache()},
       R"({"cache_control":{"type":"ephemeral"},"type":"tool_result","tool_use_id":"t1","content":"out"})"},
      {"base64 image", B::Image_block{Types::image_source::Base64{"QUJD"}, "image/png", "QUJD", std::nullopt},
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}})"},
      {"base64 image with the data on the block only",
       B::Image_block{Types::image_source::Base64{""}, "image/jpeg", "WFla", cache()},
       R"({"cache_control":{"type":"ephemeral"},"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"WFla"}})"},
      {"url image", B::Image_block{Types::image_source::Url{"https://x/i.png"}, "image/png", "", std::nullopt},
       R"({"type":"image","source":{"type":"url","url":"https://x/i.png"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(emit_block_with_cache(c.block).dump(), c.want) << c.name;
}

TEST(Anthropic_provider, Messages) {
  using B = content_block;
  // The text block must come before the tool_use block in the output, and the reasoning set below
  // must not appear at all.
  Types::message assistant = text_message(message_role::Assistant, "Let me look.");
  assistant.tool_calls = {{"t1", "search", parsed(R"({"q":"x"})")}};
  assistant.reasoning_content = "never sent";
  Types::message tool{};
  tool.role = message_role::Tool;
  tool.tool_call_id = "t1";
  tool.name = "search";
  // Only the blocks that carry text contribute: "a" from the text block and "b" from the result
  // block give "a\nb", while the tool_use between them adds no empty line. The cache mark on "a"
  // is lost, because the texts merge into one string.
  tool.content_blocks = {B::Text_block{"a", cache()}, B::Tool_use_block{"x", "y", Json(), std::nullopt},
                         B::Tool_result_block{"r", "b", std::nullopt}};
  // With no tool_call_id there is no call to answer, so the message falls back to a plain user
  // text instead of a tool_result.
  Types::message bare_tool = text_message(message_role::Tool, "plain");
  // A tool that returned nothing still needs its result, so the call id is sent with an empty
  // "content".
  Types::message empty_tool{};
  empty_tool.role = message_role::Tool;
  empty_tool.tool_call_id = "t2";
  Types::message no_calls = text_message(message_role::Assistant, "x");
  // The list is present but empty, which must give the same output as no list.
  no_calls.tool_calls = std::vector<Types::tool_call>{};

  struct Case {
    std::string_view name;
    Types::message message;
    std::string_view want;
  };
  // System and Tool messages both come out with the role "user". For System this holds only when a
  // message is built on its own, since whole requests move such messages to "system".
  const Case cases[] = {
      {"user", text_message(message_role::User, "hi"), R"({"role":"user","content":[{"type":"text","text":"hi"}]})"},
      {"system as user", text_message(message_role::System, "s"), R"({"role":"user","content":[{"type":"text","text":"s"}]})"},
      {"assistant with a tool call", assistant,
       R"({"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"t1","name":"search","input":{"q":"x"}}]})"},
      {"assistant with an empty call list", no_calls, R"({"role":"assistant","content":[{"type":"text","text":"x"}]})"},
      {"tool result joins texts by line feeds", tool,
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb"}]})"},
      {"tool result without text", empty_tool,
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":""}]})"},
      {"tool message without call id", bare_tool, R"({"role":"user","content":[{"type":"text","text":"plain"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_message_json(c.message).dump(), c.want) << c.name;
}

// Optional keys are written ahead of the fixed ones: model, messages, max_tokens and temperature.
// A missing max_tokens becomes 4096, and with stream false the "stream" key is left out.
TEST(Anthropic_provider, RequestBodies) {
  Types::model_config minimal = test::model_named("claude-x");
  minimal.temperature = 1.0;
  Types::model_config full = minimal;
  full.max_tokens = 100;
  full.top_p = 0.5;
  full.stop_sequences = std::vector<std::string>{"END"};
  Types::model_config no_stops = minimal;
  // A present but empty list is still written, as "stop_sequences":[], whereas an empty tool list
  // leaves out "tools" altogether.
  no_stops.stop_sequences = std::vector<std::string>{};

  Types::tool_descriptor plain_tool{};
  plain_tool.name = "search";
  plain_tool.description = "Searches.";
  plain_tool.input_schema = parsed(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  // Set to show that the timeout stays local: it does not appear in the expected tool JSON.
  plain_tool.timeout = 5.0;
  Types::tool_descriptor cached_tool = plain_tool;
  cached_tool.name = "fetch";
  cached_tool.cache_control = cache();

  auto system_block = content_block::Text_block{"Be brief.", cache()};
  Types::message system{};
  system.role = message_role::System;
  system.content_blocks = {system_block};
  // The second system message stands between the user and assistant turns. Both system texts are
  // gathered in their order under "system", the first keeping its cache mark, and the two
  // remaining turns become neighbours.
  auto conversation = test::conversation_of({system, text_message(message_role::User, "hi"),
                                             text_message(message_role::System, "Later."),
                                             text_message(message_role::Assistant, "yo")});
  // With its one message moved to "system", the request keeps "messages" as an empty array.
  auto only_system = test::conversation_of({text_message(message_role::System, "s")});
  auto user_only = test::conversation_of({text_message(message_role::User, "hi")});

  struct Case {
    std::string_view name;
    Types::model_config model;
    std::vector<Types::tool_descriptor> tools;
    Types::conversation conversation;
    bool stream;
    std::optional<Json> schema;
    std::string_view want;
  };
  const Case cases[] = {
      {"minimal", minimal, {}, user_only, false, std::nullopt,
       R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":4096,"temperature":1.0})"},
      {"every optional key in order", full, {cached_tool, plain_tool}, conversation, true, std::nullopt,
       R"({"tools":[{"cache_control":{"type":"ephemeral"},"name":"fetch","description":"Searches.","input_schema":{"type":"object","properties":{"q":{"type":"string"}}}},)"
       R"({"name":"search","description":"Searches.","input_schema":{"type":"object","properties":{"q":{"type":"string"}}}}],)"
       R"("stream":true,"stop_sequences":["END"],"top_p":0.5,)"
       R"("system":[{"cache_control":{"type":"ephemeral"},"type":"text","text":"Be brief."},{"type":"text","text":"Later."}],)"
       R"("model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]},{"role":"assistant","content":[{"type":"text","text":"yo"}]}],)"
       R"("max_tokens":100,"temperature":1.0})"},
      {"structured", no_stops, {}, only_system, false, parsed(R"({"type":"object"})"),
       R"({"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}},"stop_sequences":[],"system":[{"type":"text","text":"s"}],)"
       R"("model":"claude-x","messages":[],"max_tokens":4096,"temperature":1.0})"},
  };
  for (const auto& c : cases) {
    auto body = build_request_body(c.model, c.tools, c.conversation, c.stream, c.schema);
    // Stops the whole test on a failed build, because the next line dereferences the body.
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, c.want) << c.name;
  }
}

// A system message without blocks is still taken out of the conversation, so one of the two
// messages remains, but it yields no system prompt: the value is absent, not an empty list. The
// metadata must come along with the remaining messages.
TEST(Anthropic_provider, SystemPromptExtraction) {
  Types::message empty_system{};
  empty_system.role = message_role::System;
  auto conversation = test::conversation_of({text_message(message_role::User, "a"), empty_system});
  conversation.metadata = {{"k", Json("v")}};
  auto [system, rest] = extract_system_prompt(conversation);
  EXPECT_FALSE(system.has_value());
  EXPECT_EQ(rest.messages.size(), 1u);
  EXPECT_EQ(rest.metadata, conversation.metadata);
}

// JSON has no notation for infinity, so the builder must report Invalid_input instead of producing
// a body.
TEST(Anthropic_provider, NonFiniteTemperatureIsRefused) {
  Types::model_config model = test::model_named("m");
  model.temperature = std::numeric_limits<double>::infinity();
  auto body = build_request_body(model, {}, test::conversation_of({}));
  // Asserted first, because error() may be read only when there is no body.
  ASSERT_FALSE(body);
  EXPECT_TRUE(std::holds_alternative<Types::error_category::Invalid_input>(body.error()));
}

}  // namespace
}  // namespace vey::Anthropic_provider
