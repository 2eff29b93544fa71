// Helpers of the tool tests: parsing a known JSON text, calling a handler
// with a live token, and reading its result.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/engine/tool_registry.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"
#include "platform/fiber.hpp"

namespace vey::test {

// A JSON text the test knows to be well formed.
inline Json parse(std::string_view text) { return Json::parse(text).value(); }

inline Json json(std::string_view text) { return Json::parse(text).value(); }

// Runs f(token) with a fresh token in a scope of its own.
template <class F>
auto with_token(F&& f) {
  return Scope::run([&](Scope& scope) { return f(Cancellation::create_token(scope)); });
}

inline Types::handler_result call(const tool_handler& handler, const Json& input) {
  return with_token([&](const Cancellation::token& t) { return handler(input, t); });
}

// The compact JSON of a Success, or "ERROR <category text> | <message>".
inline std::string outcome(const Types::handler_result& r) {
  if (auto s = std::get_if<Types::handler_result::Success>(&r)) return s->value.write().value_or("<non-finite>");
  if (auto e = std::get_if<Types::handler_result::Error>(&r))
    return "ERROR " + error_text(e->category) + " | " + e->message + (e->retryable ? " (retryable)" : "");
  return "OTHER";
}

inline Json success(const Types::handler_result& r) {
  auto s = std::get_if<Types::handler_result::Success>(&r);
  EXPECT_NE(s, nullptr) << outcome(r);
  return s ? s->value : Json();
}

}  // namespace vey::test
