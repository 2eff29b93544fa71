// Tool results, the condition language's expression tree, tool permissions
// and tool modes. Plain immutable values; the converters are pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/error.hpp"
#include "core/types/form.hpp"

namespace vey::Types {

// What a tool or task handler returns. Error: `message` is what the model
// sees, `metadata` keys may repeat. Handoff: without `carry_context` the
// target starts from `task`. Approval_required: `timeout` in seconds (absent:
// the engine's default).
#define VEY_CTORS_handler_result(C0, C, R, F)                                   \
  C(Success, F(Json, value))                                                    \
  R(Error, F(error_category, category) F(std::string, message) F(bool, retryable) \
               F(json_pairs, metadata))                                         \
  R(Handoff, F(std::string, target_agent_id) F(bool, carry_context)             \
                 F(std::optional<std::string>, task))                           \
  R(Approval_required, F(std::string, tool_name) F(Json, tool_input)            \
                           F(std::string, prompt) F(std::optional<double>, timeout) \
                           F(std::vector<std::string>, allowed_roles))
VEY_VARIANT(handler_result)
VEY_CONVERTERS(handler_result)

// A condition of the workflows: a tree over JSON values. `Variable` holds a
// dotted path; `Has_key` a key; `Matches` a pattern of the system's dialect.
#define VEY_CTORS_expression(C0, C, R, F)                                       \
  C(Literal, F(Json, value))                                                    \
  C(Variable, F(std::string, path))                                             \
  C(Equals, F(Box<expression>, left) F(Box<expression>, right))                 \
  C(Not_equals, F(Box<expression>, left) F(Box<expression>, right))             \
  C(Greater_than, F(Box<expression>, left) F(Box<expression>, right))           \
  C(Less_than, F(Box<expression>, left) F(Box<expression>, right))              \
  C(And, F(Box<expression>, left) F(Box<expression>, right))                    \
  C(Or, F(Box<expression>, left) F(Box<expression>, right))                     \
  C(Not, F(Box<expression>, operand))                                           \
  C(Contains, F(Box<expression>, left) F(Box<expression>, right))               \
  C(Has_key, F(Box<expression>, operand) F(std::string, key))                   \
  C(Is_empty, F(Box<expression>, operand))                                      \
  C(Matches, F(Box<expression>, operand) F(std::string, pattern))
VEY_VARIANT(expression)
VEY_CONVERTERS(expression)

#define VEY_CTORS_tool_permission(C0, C, R, F)           \
  C0(Allow)                                              \
  C0(Confirm)                                            \
  C0(Deny)                                               \
  R(Role_based, F(std::vector<std::string>, allowed_roles)) \
  C(Condition_based, F(expression, condition))
VEY_VARIANT(tool_permission)
VEY_CONVERTERS(tool_permission)

// How tools are offered to a model.
#define VEY_NAMES_tool_mode(N) N(Native) N(Synthesized) N(Json_mode) N(Auto)
VEY_NAMES(tool_mode)
VEY_CONVERTERS(tool_mode)

}  // namespace vey::Types
