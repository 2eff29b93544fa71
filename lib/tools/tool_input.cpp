/*
 * Turns one key of a tool's JSON input into a typed optional, or into a plain value with a
 * fallback. The getters all go through member, which makes absent and null the same nullptr, and
 * check the type before they read the value. The _or forms add just the fallback to the _opt
 * forms, so a wrong type throws there too instead of being replaced.
 */
#include "tools/tool_input.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vey::Builtin_tools::Input {
namespace {

const char* kind_name(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return "a boolean";
    case Json::Kind::Int: return "an integer";
    case Json::Kind::Bigint: return "an integer out of range";
    case Json::Kind::Float: return "a float";
    case Json::Kind::String: return "a string";
    case Json::Kind::Array: return "an array";
    case Json::Kind::Object: return "an object";
  }
  return "a value";
}

// Never returns, so a getter may read the value right after its check without an else. A float
// under "length" gives: Expected an integer for "length", got a float.
[[noreturn]] void wrong_type(std::string_view key, const char* expected, const Json& got) {
  throw std::invalid_argument(fmt::format("Expected {} for \"{}\", got {}", expected, key, kind_name(got)));
}

}  // namespace

const Json* member(const Json& input, std::string_view key) {
  if (!input.is_object())
    throw std::invalid_argument(fmt::format("Expected an object as tool input, got {}", kind_name(input)));
  const Json* v = input.find(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::optional<std::string> string_opt(const Json& input, std::string_view key) {
  const Json* v = member(input, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) wrong_type(key, "a string", *v);
  return v->as_string();
}

std::optional<std::int64_t> int_opt(const Json& input, std::string_view key) {
  const Json* v = member(input, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_int()) wrong_type(key, "an integer", *v);
  return v->as_int();
}

std::optional<bool> bool_opt(const Json& input, std::string_view key) {
  const Json* v = member(input, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) wrong_type(key, "a boolean", *v);
  return v->as_bool();
}

std::string string_or(const Json& input, std::string_view key, std::string_view fallback) {
  auto v = string_opt(input, key);
  // An empty string in the input is a value and is kept; only a missing or null key brings the
  // fallback.
  return v ? std::move(*v) : std::string(fallback);
}

std::int64_t int_or(const Json& input, std::string_view key, std::int64_t fallback) {
  return int_opt(input, key).value_or(fallback);
}

bool bool_or(const Json& input, std::string_view key, bool fallback) { return bool_opt(input, key).value_or(fallback); }

}  // namespace vey::Builtin_tools::Input
