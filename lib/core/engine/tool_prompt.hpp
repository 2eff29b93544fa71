// Tool calling for models without native tool support: the tool block placed
// in the system prompt, and the reading of tool calls out of the answer text.
//
// The format models are asked for: {"tool_calls": [{"name": ..., "arguments":
// ...}]}, possibly inside a fenced block. Pure functions (parsing may log one
// warning); any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/json_extract.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/chat.hpp"
#include "platform/json.hpp"

namespace vey::Tool_prompt {

// The "## Available Tools" header with its answer format, then one text per
// tool (render_descriptor) separated by an empty line, and a final line feed.
// Without tools, the header alone (its example arguments reading {}).
std::string descriptors_to_prompt_text(const std::vector<Types::tool_descriptor>& tools);

// "### <name>\nDescription: <description>\nSchema: <indented input schema>".
std::string render_descriptor(const Types::tool_descriptor& tool);

// The tool calls in a model's answer, ids "synth_0", "synth_1", ... Never
// fails: when no JSON or no well-formed "tool_calls" is found it logs the
// warning "Tool_prompt.parse_tool_calls_from_text: <why> — returning []" and
// answers no calls. A JSON value without "tool_calls" gives no calls quietly.
std::vector<Types::tool_call> parse_tool_calls_from_text(std::string_view text);

// The answer's JSON: the text without a leading fence as a whole, else its
// first balanced block. Failures: "no JSON object/array found in text",
// "balanced block not valid JSON".
std::expected<Json, std::string> extract_json(std::string_view text);

// The trimmed text; when it opens a fenced block ("```" then a line feed)
// that is closed, the trimmed content of that block instead.
std::string strip_leading_fence(std::string_view text);

// As in Json_extract: the first balanced object or array, and the index of
// the byte that balances an opening one (JSON strings skipped).
using Json_extract::find_balanced_block;
using Json_extract::scan_to_close;

// The calls of a "tool_calls" array, numbered over the usable elements (an
// object with a string "name"; "arguments" absent or null reads as {}).
// Not an object, or no "tool_calls" (or null): no calls. Failure:
// "tool_calls: expected array".
std::expected<std::vector<Types::tool_call>, std::string> tool_calls_of_json(const Json& json);

// A call with an empty id from an object with a string "name", else none.
std::optional<Types::tool_call> tool_call_of_assoc(const Json& json);

}  // namespace vey::Tool_prompt
