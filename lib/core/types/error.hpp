// The one error type that crosses every boundary, and the result alias built
// on it.
#pragma once

#include <expected>
#include <string>

#include "core/types/form.hpp"

namespace vey::Types {

// Construct it from a constructor (`error_category e =
// error_category::Internal{"boom"};`), take it apart with std::visit,
// std::get_if or std::holds_alternative. JSON: ["Timeout"],
// ["Internal", "boom"]; every refusal is "Types.error_category".
#define VEY_CTORS_error_category(C0, C, R, F) \
  C0(Timeout)                                 \
  C0(Rate_limited)                            \
  C0(Embedding_unsupported)                   \
  C(Invalid_input, F(std::string, message))   \
  C(External_failure, F(std::string, message)) \
  C(Permission_denied, F(std::string, message)) \
  C(Internal, F(std::string, message))
VEY_VARIANT(error_category)
VEY_CONVERTERS(error_category)

}  // namespace vey::Types

namespace vey {

// The result of every fallible operation.
template <class T>
using Result = std::expected<T, Types::error_category>;

// The usual text of an error: "Timeout", "Rate_limited",
// "Embedding_unsupported", "Invalid_input: <message>",
// "External_failure: <message>", "Permission_denied: <message>",
// "Internal: <message>".
std::string error_text(const Types::error_category& error);

}  // namespace vey
