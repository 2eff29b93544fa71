// Reading a tool's input key by key, as the built-in handlers do: a key that
// is absent or null takes the default; a value of another JSON type, or an
// input that is not an object, throws std::invalid_argument (the engine turns
// a handler that throws into its "tool ... raised" result). The first member
// of a key counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vey::Builtin_tools::Input {

// The member `key` of `input`, nullptr when absent or null. Throws when
// `input` is not an object.
const Json* member(const Json& input, std::string_view key);

std::optional<std::string> string_opt(const Json& input, std::string_view key);
std::optional<std::int64_t> int_opt(const Json& input, std::string_view key);
std::optional<bool> bool_opt(const Json& input, std::string_view key);

std::string string_or(const Json& input, std::string_view key, std::string_view fallback);
std::int64_t int_or(const Json& input, std::string_view key, std::int64_t fallback);
bool bool_or(const Json& input, std::string_view key, bool fallback);

}  // namespace vey::Builtin_tools::Input
