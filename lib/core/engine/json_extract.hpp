// Pulling one JSON value out of a model's free text: prose around it, a
// Markdown code fence, reasoning spans before it. Pure functions of their
// input, any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"

namespace vey::Json_extract {

// Start and end byte index of a balanced block, both inclusive.
using block_span = std::pair<std::size_t, std::size_t>;

// Removes reasoning spans ("<think>".."</think>", then
// "<reasoning>".."</reasoning>"). Greedy: one span runs from the first opening
// tag to the last closing tag of its kind, whatever lies between; an opening
// tag without a closing one stays.
std::string strip_think_tags(std::string_view text);

// The content of a leading code fence: when the text starts with "```" and is
// at least 6 bytes long, the bytes after the fence line's line feed up to the
// next "```" (later text dropped). Unchanged when either line feed or closing
// fence is missing.
std::string strip_markdown_fences(std::string_view text);

// Index of the byte that balances the `open` byte at `start`, skipping the
// contents of JSON strings (escapes included); brackets of the other kind are
// ignored. None when `start` is out of range, does not hold `open`, or the
// text ends first.
std::optional<std::size_t> scan_to_close(std::string_view text, char open, char close,
                                         std::size_t start);

// The first "{" or "[" (in text order) whose scan_to_close succeeds.
std::optional<block_span> find_balanced_block(std::string_view text);

// The whole text as one JSON value, or "invalid JSON".
std::expected<Json, std::string> try_parse(std::string_view text);

// Reasoning spans stripped, trimmed, fence stripped, trimmed again; then the
// whole candidate as JSON, else its first balanced block as JSON (no second
// block is tried). Failure: "no valid JSON found".
std::expected<Json, std::string> extract_json_from_text(std::string_view text);

}  // namespace vey::Json_extract
