/*
 * Writes tool descriptors into the prompt text that shows a model how to ask for a tool, and reads
 * the calls back out of the model's free-form answer. Reading is a chain: the outer fence is
 * stripped, the rest is parsed whole or by its first balanced block, and the "tool_calls" array is
 * walked element by element. The steps pass failures on as values, and parse_tool_calls_from_text
 * ends the chain by turning them into a warning and an empty list.
 */
#include "core/engine/tool_prompt.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vey::Tool_prompt {
namespace {

std::string header(std::string_view example_arguments) {
  // Doubled braces are fmt's escape for a literal brace, so the one placeholder is the {} after
  // "arguments". With "{...}" the line ends in "arguments": {...}}]}.
  return fmt::format(
      "## Available Tools\n"
      "\n"
      "You have access to the following tools. To use a tool, respond with a JSON block:\n"
      "\n"
      "```json\n"
      "{{\"tool_calls\": [{{\"name\": \"tool_name\", \"arguments\": {}}}]}}\n"
      "```\n",
      example_arguments);
}

}  // namespace

std::string render_descriptor(const Types::tool_descriptor& tool) {
  return fmt::format("### {}\nDescription: {}\nSchema: {}", tool.name, tool.description,
                     tool.input_schema.write_indented());
}

std::string descriptors_to_prompt_text(const std::vector<Types::tool_descriptor>& tools) {
  if (tools.empty()) return header("{}");
  std::string text = header("{...}");
  text += "\n\n";
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += render_descriptor(tools[i]);
  }
  text += '\n';
  return text;
}

std::string strip_leading_fence(std::string_view text) {
  std::string trimmed(Text::trim_blanks(text));
  return std::string(Text::trim_blanks(Json_extract::strip_markdown_fences(trimmed)));
}

std::expected<Json, std::string> extract_json(std::string_view text) {
  std::string body = strip_leading_fence(text);
  // Prose around the JSON makes this parse fail, as in: Sure: {"a":1}. The block search below then
  // takes over.
  if (auto whole = Json::parse(body)) return std::move(*whole);
  auto block = find_balanced_block(body);
  if (!block) return std::unexpected("no JSON object/array found in text");
  // The pair holds the indexes of the first and last byte, both inclusive, hence the + 1. For the
  // text Sure: {"a":1} it is 6 and 12, giving 7 bytes.
  auto value = Json::parse(std::string_view(body).substr(block->first, block->second - block->first + 1));
  if (!value) return std::unexpected("balanced block not valid JSON");
  return std::move(*value);
}

std::optional<Types::tool_call> tool_call_of_assoc(const Json& json) {
  const Json* name = json.is_object() ? json.find("name") : nullptr;
  if (!name || !name->is_string()) return std::nullopt;
  const Json* args = json.find("arguments");
  // Arguments of a kind other than null are kept as they are, even when they are not an object.
  Json arguments = (!args || args->is_null()) ? Json::object() : *args;
  return Types::tool_call{"", name->as_string(), std::move(arguments)};
}

std::expected<std::vector<Types::tool_call>, std::string> tool_calls_of_json(const Json& json) {
  std::vector<Types::tool_call> calls;
  const Json* list = json.is_object() ? json.find("tool_calls") : nullptr;
  if (!list || list->is_null()) return calls;
  if (!list->is_array()) return std::unexpected("tool_calls: expected array");
  for (const Json& element : list->as_array()) {
    auto call = tool_call_of_assoc(element);
    if (!call) continue;
    // The number is taken before the push, so skipped elements leave no gap: if the second of
    // three is unusable, the ids are synth_0 and synth_1. Numbering restarts with each answer, so
    // ids are unique within one answer only.
    call->id = fmt::format("synth_{}", calls.size());
    calls.push_back(std::move(*call));
  }
  return calls;
}

std::vector<Types::tool_call> parse_tool_calls_from_text(std::string_view text) {
  auto json = extract_json(text);
  // An extraction failure is moved into the type of the second step, so both kinds of failure
  // reach the same warning.
  auto calls = json ? tool_calls_of_json(*json)
                    : std::expected<std::vector<Types::tool_call>, std::string>(
                          std::unexpect, std::move(json.error()));
  if (calls) return std::move(*calls);
  Log::warn(fmt::format("Tool_prompt.parse_tool_calls_from_text: {} \u2014 returning []", calls.error()));
  return {};
}

}  // namespace vey::Tool_prompt
