// The utility tools: small self-contained handlers that touch no file,
// network or shared state. Each has the shape of a tool handler and ignores
// the token; any number of calls may run at once. An input key that is
// absent or null takes its default; a key of another JSON type, or an input
// that is not an object, throws std::invalid_argument (convert_temperature's
// "value" excepted, which then counts as 0.0).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/engine/tool_registry.hpp"

namespace vey::Builtin_tools {

// "expression": arithmetic with + - * / (usual precedence, left to right),
// unary minus and plus, parentheses and decimal numbers with fraction and
// exponent. Success with the value as a JSON float. Errors: Invalid_input
// "Empty expression" / "Empty"; Invalid_input "Failed to parse expression" /
// "Parse error" for malformed input; Invalid_input "Result is not a finite
// number" / "Non-finite result" (a division by zero, an overflow).
Types::handler_result calculator(const Json& input, const Cancellation::token& token);
// The value of an arithmetic expression, or "Failed to parse expression".
// Parentheses nest at most 256 deep.
std::expected<double, std::string> evaluate_expression(std::string_view expression);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
Types::handler_result get_time(const Json& input, const Cancellation::token& token);
// "text", or, when absent or null, the whole input as compact JSON.
Types::handler_result echo(const Json& input, const Cancellation::token& token);
// A random version-4 UUID.
Types::handler_result generate_uuid(const Json& input, const Cancellation::token& token);
// {"hash", "algorithm"}: md5, sha1, sha512, else sha256 (the name reported
// in lower case as given).
Types::handler_result hash_text(const Json& input, const Cancellation::token& token);
// "length" (default 16, clamped to 4..128) characters drawn uniformly from
// letters and digits, plus "!@#$%^&*" when "include_symbols" (default true),
// from the operating system's cryptographic random source.
Types::handler_result generate_password(const Json& input, const Cancellation::token& token);
// {"characters" (bytes), "words", "lines" (line feeds + 1)}.
Types::handler_result string_stats(const Json& input, const Cancellation::token& token);
// "json" (default "{}") re-written in the indented form; Invalid_input
// "Invalid JSON: <message>" / <message> when it does not parse.
Types::handler_result json_format(const Json& input, const Cancellation::token& token);
// {"value", "unit", "original_value", "original_unit"} between C, F and K;
// other units pass the value through.
Types::handler_result convert_temperature(const Json& input, const Cancellation::token& token);
// Percent-encoding of every byte but ALPHA, DIGIT and "-_.~", or, with
// "decode", its reverse ("+" read as a blank).
Types::handler_result url_encode(const Json& input, const Cancellation::token& token);

// The encoding and decoding of url_encode.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

}  // namespace vey::Builtin_tools
