// YAML texts read as JSON values. The one place that talks to the YAML
// library.
//
// Scalars are typed by the YAML 1.2 core schema: null ("", "~", "null"),
// booleans ("true", "false" in three cases), integers (decimal, 0o octal, 0x
// hexadecimal) and floats, all numbers becoming JSON floats (3 gives 3.0);
// quoted scalars stay strings, and a core tag (!!str, !!int, !!float, !!bool,
// !!null) decides where it is given. The infinities and NaN, which JSON
// cannot carry, stay strings with their YAML text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vey::Front_matter {

// Deepest nesting of sequences and mappings read.
inline constexpr int kMaxDepth = 64;

// The one document of the text (null when the text holds none). Fails with a
// text for malformed YAML, an alias (its expansion could grow without bound),
// nesting deeper than kMaxDepth, a key that is not a scalar, or more than one
// document.
std::expected<Json, std::string> parse(std::string_view yaml);

// A plain scalar typed by the core schema, as parse types it.
Json plain_scalar(std::string_view text);

}  // namespace vey::Front_matter
