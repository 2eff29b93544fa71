// Openai_provider: from model settings, tools and a conversation to the
// request text, and strict structured-output schemas. Every object keeps the
// API's key order.
#include <algorithm>

#include <fmt/format.h>

#include "core/types/message.hpp"
#include "core/types/nesting.hpp"
#include "platform/log.hpp"
#include "providers/openai_provider.hpp"
#include "providers/provider_common.hpp"

namespace vey::Openai_provider {
namespace {

using Types::error_category;

// Tallies shared by both passes over one schema, from which normalize_for_openai_strict words its
// notes. A count goes up only where the result differs from what the schema already said, so a
// schema that was strict from the start leaves all three at zero.
struct Counters {
  int additional = 0;
  int required = 0;
  int consts = 0;
};

// Declared ahead because each pass and its "_below" helper call each other.
Json rewrite_consts(const Json& value, Counters& counters);
Json rewrite_objects(const Json& value, Counters& counters);

// The passes below recurse once per level of the schema, which may be as deep
// as the JSON reader admits: each level goes through `descend`, so the walk
// never runs out of the calling thread's stack.
Json rewrite_consts_below(const Json& value, Counters& counters) {
  // The lambda may capture by reference since its result is returned from this same call, while
  // `value` and `counters` are still alive.
  return Types::nesting::descend([&] { return rewrite_consts(value, counters); });
}

Json rewrite_objects_below(const Json& value, Counters& counters) {
  return Types::nesting::descend([&] { return rewrite_objects(value, counters); });
}

// First pass: "const" becomes a one-element "enum" in front.
Json rewrite_consts(const Json& value, Counters& counters) {
  // Arrays are walked too, so that schemas inside lists such as "anyOf" are reached.
  if (value.is_array()) {
    Json::Array out;
    out.reserve(value.size());
    for (const Json& element : value.as_array()) out.push_back(rewrite_consts_below(element, counters));
    return Json(std::move(out));
  }
  if (!value.is_object()) return value;
  // Looked up before the members are copied, because the "enum" has to be written in front of
  // them.
  const Json* constant = value.find_last("const");
  Json::Object out;
  out.reserve(value.size());
  if (constant) {
    ++counters.consts;
    out.emplace_back("enum", Json::array({*constant}));
  }
  for (const auto& [key, member] : value.as_object()) {
    // An "enum" that stood beside the "const" is dropped as well, otherwise the object would carry
    // that key twice. For example {"type":"string","const":"a","enum":["a","b"]} becomes
    // {"enum":["a"],"type":"string"}.
    if (constant && (key == "const" || key == "enum")) continue;
    out.emplace_back(key, rewrite_consts_below(member, counters));
  }
  return Json(std::move(out));
}

// Second pass, innermost first: object schemas list every property as
// required and refuse others.
Json rewrite_objects(const Json& value, Counters& counters) {
  if (value.is_array()) {
    Json::Array out;
    out.reserve(value.size());
    for (const Json& element : value.as_array()) out.push_back(rewrite_objects_below(element, counters));
    return Json(std::move(out));
  }
  if (!value.is_object()) return value;
  Json::Object members;
  members.reserve(value.size());
  // Children are rewritten before their parent, so the subtrees moved into the result further down
  // are already in their final form.
  for (const auto& [key, member] : value.as_object())
    members.emplace_back(key, rewrite_objects_below(member, counters));
  Json rewritten(std::move(members));
  const Json* type = rewritten.find("type");
  // Only the exact string "object" selects the strict form. A schema whose "type" is absent or a
  // list keeps its own keys and has only its children rewritten.
  if (!type || !type->is_string() || type->as_string() != "object") return rewritten;

  // Moved into the result below: copying would copy every level's subtree.
  Json* properties = rewritten.find("properties");
  // Names the schema already required keep their order and come first; entries that are not
  // strings are dropped. With "required" ["b"] and properties a and b, the result is ["b","a"] and
  // the counter grows by 1.
  Json::Array required;
  if (const Json* own = rewritten.find("required"); own && own->is_array()) {
    for (const Json& name : own->as_array()) {
      if (name.is_string()) required.push_back(name);
    }
  }
  // The property names have to be read here, before the properties object is moved into the
  // result.
  if (properties && properties->is_object()) {
    for (const auto& entry : properties->as_object()) {
      Json name(entry.first);
      if (std::find(required.begin(), required.end(), name) != required.end()) continue;
      required.push_back(std::move(name));
      ++counters.required;
    }
  }
  const Json* additional = rewritten.find("additionalProperties");
  // Counts a missing value, a true and a value that is not a boolean, such as a schema. Only a
  // literal false goes uncounted, although the key is written anew in either case.
  if (!additional || !additional->is_bool() || additional->as_bool()) ++counters.additional;

  Json::Object out;
  // "type" is known to be present, so at most three keys are new: "properties", "required" and
  // "additionalProperties".
  out.reserve(rewritten.size() + 3);
  out.emplace_back("type", "object");
  out.emplace_back("properties", properties ? std::move(*properties) : Json::object());
  out.emplace_back("required", Json(std::move(required)));
  out.emplace_back("additionalProperties", false);
  // The four keys written above are skipped, which avoids duplicates and leaves the moved-from
  // properties untouched. The other keys, "title" for instance, follow in their old order.
  for (auto& [key, member] : rewritten.as_object()) {
    if (key == "type" || key == "properties" || key == "required" || key == "additionalProperties") continue;
    out.emplace_back(key, std::move(member));
  }
  return Json(std::move(out));
}

}  // namespace

// Both checks come before the provider is allocated, so a failure leaves nothing behind. The
// defaults stand in only for absent settings; a configured empty string is kept as it is.
Result<std::shared_ptr<t>> create(const Types::llm_provider_config& config) {
  const auto* openai = std::get_if<Types::llm_provider_config::Openai>(&config);
  if (!openai) return std::unexpected(error_category::Invalid_input{"OpenAI provider requires Openai configuration"});
  if (openai->api_key.empty()) return std::unexpected(error_category::Invalid_input{"api_key must not be empty"});
  auto provider = std::make_shared<t>();
  provider->api_key = openai->api_key;
  provider->base_url = openai->base_url.value_or(std::string(kDefaultBaseUrl));
  provider->organization = openai->organization;
  provider->embedding_model = openai->embedding_model.value_or(std::string(kDefaultEmbeddingModel));
  provider->prompt_cache_key = openai->prompt_cache_key;
  return provider;
}

// The default store order is sequentially consistent, so a thread that reads the flag as true also
// sees what was written before it.
void set_network(t& provider) { provider.net.store(true); }

std::pair<Json, std::vector<std::string>> normalize_for_openai_strict(const Json& schema) {
  Counters counters;
  // The const pass is the inner call and runs first. On an object schema the second pass then
  // places its four leading keys ahead of the new "enum"; in the opposite order the "enum" would
  // end up in front of "type".
  Json out = rewrite_objects(rewrite_consts(schema, counters), counters);
  std::vector<std::string> notes;
  // A zero count gives no note, so an empty list means nothing was changed in a way worth logging.
  // {"type":"object","properties":{"k":{"const":1}}} counts 1 in each tally and gives three notes.
  if (counters.additional > 0) {
    notes.push_back(fmt::format("added additionalProperties:false to {} object subschema(s)", counters.additional));
  }
  if (counters.required > 0) {
    notes.push_back(fmt::format("marked {} propert(ies) as required (was missing)", counters.required));
  }
  if (counters.consts > 0) notes.push_back(fmt::format("converted {} const -> enum", counters.consts));
  return {std::move(out), std::move(notes)};
}

std::string_view role_to_string(Types::message_role role) {
  switch (role) {
    case Types::message_role::System: return "system";
    case Types::message_role::User: return "user";
    case Types::message_role::Assistant: return "assistant";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumeration.
    case Types::message_role::Tool: break;
  }
  return "tool";
}

Result<Json> build_message_json(const Types::message& message) {
  Json out = Json::object();
  if (message.name) out.push_back("name", *message.name);
  if (message.tool_call_id) out.push_back("tool_call_id", *message.tool_call_id);
  if (message.tool_calls) {
    Json::Array calls;
    calls.reserve(message.tool_calls->size());
    for (const auto& call : *message.tool_calls) {
      // The API takes a call's arguments as a string holding JSON text, not as a nested object:
      // {"q":1} is sent as "{\"q\":1}". This inner write can therefore fail before the body itself
      // is written.
      auto arguments = Provider_common::body_text(call.arguments);
      if (!arguments) return std::unexpected(arguments.error());
      calls.push_back(Json::object(
          {{"id", call.id},
           {"type", "function"},
           {"function", Json::object({{"name", call.name}, {"arguments", std::move(*arguments)}})}}));
    }
    out.push_back("tool_calls", Json(std::move(calls)));
  }
  // A message without text, such as an assistant turn made only of tool calls, has no "content"
  // key at all.
  if (std::string text = Message::text_of_message(message); !text.empty()) out.push_back("content", std::move(text));
  out.push_back("role", role_to_string(message.role));
  return out;
}

// The input schema goes out as the tool declares it; only the answer schema passes through
// normalize_for_openai_strict.
Json tool_descriptor_to_json(const Types::tool_descriptor& tool) {
  return Json::object(
      {{"type", "function"},
       {"function",
        Json::object({{"name", tool.name}, {"description", tool.description}, {"parameters", tool.input_schema}})}});
}

// Keys for optional settings are added only when the setting is there, which leaves the choice to
// the service otherwise. "model", "messages" and "temperature" are present in every body.
Result<std::string> build_request_body(const Types::model_config& model,
                                       const std::vector<Types::tool_descriptor>& tools,
                                       const Types::conversation& conversation, bool stream,
                                       const std::optional<Json>& schema,
                                       const std::optional<std::string>& prompt_cache_key) {
  Json body = Json::object();
  if (schema) {
    auto [strict, notes] = normalize_for_openai_strict(*schema);
    // The warning tells the operator that the service gets a schema differing from the one
    // supplied.
    if (!notes.empty()) Log::warn(fmt::format("OpenAI strict-mode schema normalization: {}", fmt::join(notes, "; ")));
    body.push_back("response_format",
                   Json::object({{"type", "json_schema"},
                                 {"json_schema", Json::object({{"name", "structured_output"},
                                                               {"schema", std::move(strict)},
                                                               {"strict", true}})}}));
  }
  if (!tools.empty()) {
    Json::Array list;
    list.reserve(tools.size());
    for (const auto& tool : tools) list.push_back(tool_descriptor_to_json(tool));
    body.push_back("tools", Json(std::move(list)));
  }
  // Without "include_usage" the service sends no token counts in an event stream, and the usage in
  // the stream's result would have nothing to come from.
  if (stream) {
    body.push_back("stream", true);
    body.push_back("stream_options", Json::object({{"include_usage", true}}));
  }
  if (model.stop_sequences) {
    body.push_back("stop", Json(Json::Array(model.stop_sequences->begin(), model.stop_sequences->end())));
  }
  if (model.top_p) body.push_back("top_p", *model.top_p);
  if (model.max_tokens) body.push_back("max_tokens", *model.max_tokens);
  if (prompt_cache_key) body.push_back("prompt_cache_key", *prompt_cache_key);
  body.push_back("model", model.model_name);
  Json::Array messages;
  messages.reserve(conversation.messages.size());
  for (const auto& message : conversation.messages) {
    auto json = build_message_json(message);
    // One message that cannot be written fails the whole request, rather than sending a
    // conversation with a gap in it.
    if (!json) return std::unexpected(json.error());
    messages.push_back(std::move(*json));
  }
  body.push_back("messages", Json(std::move(messages)));
  body.push_back("temperature", model.temperature);
  // Non-finite numbers outside the call arguments, in "temperature", "top_p" or a schema for
  // instance, come to light only at this final write.
  return Provider_common::body_text(body);
}

// The key needs no check here because `create` refuses an empty one.
Http_client::header_list build_auth_headers(const t& provider) {
  Http_client::header_list out;
  if (provider.organization) out.emplace_back("OpenAI-Organization", *provider.organization);
  out.emplace_back("Authorization", "Bearer " + provider.api_key);
  return out;
}

}  // namespace vey::Openai_provider
