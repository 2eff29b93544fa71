// Anthropic_provider: from model settings, tools and a conversation to the
// request text. Every object keeps the API's key order.
#include <variant>

#include "providers/anthropic_provider.hpp"
#include "providers/provider_common.hpp"

namespace vey::Anthropic_provider {
namespace {

using Block = Types::content_block;

// `object` with the marker's key put in front, when there is a marker.
Json with_cache(const std::optional<Types::cache_control>& cache, Json::Object object) {
  if (!cache) return Json(std::move(object));
  // The marker has to be the first key, so the list is built anew: type, text becomes
  // cache_control, type, text. The object was taken by value, so its members can be moved out.
  Json::Object out;
  out.reserve(object.size() + 1);
  out.emplace_back("cache_control", Anthropic_provider::cache_control_to_json(*cache));
  for (auto& m : object) out.push_back(std::move(m));
  return Json(std::move(out));
}

// A URL source is sent as the address alone, without the block's media type or data. The std::get
// below throws for anything but Base64, so a new kind of source needs its own branch before it.
Json image_source_json(const Block::Image_block& image) {
  if (const auto* url = std::get_if<Types::image_source::Url>(&image.source)) {
    return Json::object({{"type", "url"}, {"url", url->url}});
  }
  // The source carries the payload; the block's own data stands in when the
  // source was left empty.
  const auto& base64 = std::get<Types::image_source::Base64>(image.source);
  const std::string& data = base64.data.empty() ? image.data : base64.data;
  return Json::object({{"type", "base64"}, {"media_type", image.media_type}, {"data", data}});
}

// Serves build_tool_calls_content and build_message_json, so a call has the same form in both. It
// takes no cache marker; a Tool_use_block, which can have one, goes through emit_block_with_cache.
Json tool_use_json(const std::string& id, const std::string& name, const Json& input) {
  return Json::object({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
}

// Texts and tool-result contents of a tool message, joined by line feeds.
std::string tool_message_text(const Types::message& message) {
  std::string text;
  bool first = true;
  for (const Block& block : message.content_blocks) {
    // Stays null for tool-use and image blocks, which add neither text nor a line feed.
    const std::string* piece = nullptr;
    if (const auto* t = std::get_if<Block::Text_block>(&block)) piece = &t->text;
    if (const auto* r = std::get_if<Block::Tool_result_block>(&block)) piece = &r->content;
    if (!piece) continue;
    // Tests a flag and not whether text is empty, so an empty first piece still gets its
    // separator: "" and "a" give a line feed followed by "a".
    if (!first) text.push_back('\n');
    text += *piece;
    first = false;
  }
  return text;
}

Json blocks_json(const std::vector<Block>& blocks) {
  Json::Array out;
  out.reserve(blocks.size());
  for (const Block& block : blocks) out.push_back(emit_block_with_cache(block));
  return Json(std::move(out));
}

}  // namespace

Result<std::shared_ptr<t>> create(const Types::llm_provider_config& config) {
  const auto* anthropic = std::get_if<Types::llm_provider_config::Anthropic>(&config);
  if (!anthropic) {
    return std::unexpected(Types::error_category::Invalid_input{"Anthropic provider requires Anthropic configuration"});
  }
  // Keeps the rule that a provider's key is never empty; auth_headers sends the key without
  // testing it again.
  if (anthropic->api_key.empty()) return std::unexpected(Types::error_category::Invalid_input{"api_key must not be empty"});
  auto provider = std::make_shared<t>();
  provider->api_key = anthropic->api_key;
  provider->base_url = anthropic->base_url.value_or(std::string(kDefaultBaseUrl));
  return provider;
}

// An atomic store, so it may run while other threads test the flag in send_plain or stream.
void set_network(t& provider) { provider.net.store(true); }

Json cache_control_to_json(const Types::cache_control& cache) {
  Json out = Json::object({{"type", "ephemeral"}});
  // Whatever is not Five_min is sent as "1h", so a further cache_ttl value would need its own case
  // here.
  if (cache.ttl) out.push_back("ttl", *cache.ttl == Types::cache_ttl::Five_min ? "5m" : "1h");
  return out;
}

Json emit_block_with_cache(const Block& block) {
  struct Emit {
    Json operator()(const Block::Text_block& b) const {
      return with_cache(b.cache_control, {{"type", "text"}, {"text", b.text}});
    }
    Json operator()(const Block::Tool_use_block& b) const {
      return with_cache(b.cache_control, {{"type", "tool_use"}, {"id", b.id}, {"name", b.name}, {"input", b.arguments}});
    }
    Json operator()(const Block::Tool_result_block& b) const {
      return with_cache(b.cache_control,
                        {{"type", "tool_result"}, {"tool_use_id", b.tool_use_id}, {"content", b.content}});
    }
    Json operator()(const Block::Image_block& b) const {
      return with_cache(b.cache_control, {{"type", "image"}, {"source", image_source_json(b)}});
    }
  };
  // std::visit needs a call operator for every alternative, so a new kind of block does not
  // compile until Emit handles it.
  return std::visit(Emit{}, block);
}

Json build_tool_calls_content(const std::vector<Types::tool_call>& calls) {
  Json::Array out;
  out.reserve(calls.size());
  for (const auto& call : calls) out.push_back(tool_use_json(call.id, call.name, call.arguments));
  return Json(std::move(out));
}

Json build_message_json(const Types::message& message) {
  using enum Types::message_role;
  // A tool message without a call id does not take this branch: its blocks are sent one by one, as
  // in a user message.
  if (message.role == Tool && message.tool_call_id) {
    // The blocks are flattened into one text, so cache markers set on them are not sent.
    Json result = Json::object(
        {{"type", "tool_result"}, {"tool_use_id", *message.tool_call_id}, {"content", tool_message_text(message)}});
    return Json::object({{"role", "user"}, {"content", Json::array({std::move(result)})}});
  }
  Json content = blocks_json(message.content_blocks);
  // Calls follow the message's own blocks: one text block and two calls give three entries. On a
  // message of another role, tool_calls is not sent.
  if (message.role == Assistant && message.tool_calls) {
    for (const auto& call : *message.tool_calls) {
      content.push_back(tool_use_json(call.id, call.name, call.arguments));
    }
  }
  return Json::object({{"role", message.role == Assistant ? "assistant" : "user"}, {"content", std::move(content)}});
}

std::pair<std::optional<std::vector<Block>>, Types::conversation> extract_system_prompt(
    const Types::conversation& conversation) {
  std::vector<Block> system;
  Types::conversation rest{{}, conversation.metadata};
  for (const auto& message : conversation.messages) {
    if (message.role == Types::message_role::System) {
      // Gathers blocks from system messages anywhere in the conversation, not just at its start.
      // Each block stays separate and keeps its own cache marker.
      system.insert(system.end(), message.content_blocks.begin(), message.content_blocks.end());
    } else {
      rest.messages.push_back(message);
    }
  }
  // Tests the blocks, not the messages: system messages without content also give nullopt, so no
  // empty "system" array is sent.
  if (system.empty()) return {std::nullopt, std::move(rest)};
  return {std::move(system), std::move(rest)};
}

Json tool_descriptor_to_json(const Types::tool_descriptor& tool) {
  return with_cache(tool.cache_control,
                    {{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}});
}

Result<std::string> build_request_body(const Types::model_config& model,
                                       const std::vector<Types::tool_descriptor>& tools,
                                       const Types::conversation& conversation, bool stream,
                                       const std::optional<Json>& schema) {
  // Keys appear in the sent text in the order of the push_back calls below, so moving one of them
  // changes the body. Optional settings that are absent leave their key out altogether.
  Json body = Json::object();
  if (schema) {
    body.push_back("output_config",
                   Json::object({{"format", Json::object({{"type", "json_schema"}, {"schema", *schema}})}}));
  }
  if (!tools.empty()) {
    Json::Array list;
    list.reserve(tools.size());
    for (const auto& tool : tools) list.push_back(tool_descriptor_to_json(tool));
    body.push_back("tools", Json(std::move(list)));
  }
  if (stream) body.push_back("stream", true);
  // Only presence is tested: a list that is set but empty is sent as an empty array.
  if (model.stop_sequences) {
    Json::Array stops(model.stop_sequences->begin(), model.stop_sequences->end());
    body.push_back("stop_sequences", Json(std::move(stops)));
  }
  if (model.top_p) body.push_back("top_p", *model.top_p);
  // The system blocks travel under their own key, and only the rest becomes messages. Without this
  // split, build_message_json would send a system message under the role "user".
  auto [system, rest] = extract_system_prompt(conversation);
  if (system) body.push_back("system", blocks_json(*system));
  body.push_back("model", model.model_name);
  Json::Array messages;
  messages.reserve(rest.messages.size());
  for (const auto& message : rest.messages) messages.push_back(build_message_json(message));
  body.push_back("messages", Json(std::move(messages)));
  // Sent in every request, since the API requires it; a model without a limit of its own gets
  // 4096.
  body.push_back("max_tokens", model.max_tokens.value_or(kDefaultMaxTokens));
  body.push_back("temperature", model.temperature);
  // The one step here that can fail: a number that is not finite, for instance in temperature or
  // in a tool call's arguments, is found when the body is turned into text.
  return Provider_common::body_text(body);
}

Http_client::header_list auth_headers(const t& provider) {
  // Plain and streamed requests both take their headers from here, so a change reaches every
  // operation that sends.
  return {{"x-api-key", provider.api_key}, {"anthropic-version", std::string(kApiVersion)}};
}

}  // namespace vey::Anthropic_provider
