// The condition language of workflows: evaluates a Types::expression against
// an ordered list of named JSON variables.
//
// Every evaluation is bounded by a nesting depth and a number of visited
// nodes; exceeding either is an Internal error, never an exception that
// leaves the module. Pure apart from the visit counter, which belongs to one
// evaluation; any thread may evaluate at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/types/config.hpp"
#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "core/types/tools.hpp"
#include "platform/json.hpp"

namespace vey::Expression {

// max_depth 10, max_node_visits 1000.
Types::eval_limits default_limits();

// The value of `expression` (absent limits: the defaults). Every operator but
// Literal and Variable yields a boolean. Errors: Internal "Expression
// evaluator: max node visits exceeded" / "Expression evaluator: max depth
// exceeded" (the root is at depth 0; visits are counted before the depth is
// checked), Invalid_input with the regular-expression engine's text for a
// malformed Matches pattern. Missing variables and values of the wrong kind
// are no error: they give null or false.
Result<Json> evaluate(const std::optional<Types::eval_limits>& limits, const Types::json_pairs& variables,
                      const Types::expression& expression);

// The truthiness (to_bool) of evaluate's value, or its error.
Result<bool> evaluate_to_bool(const std::optional<Types::eval_limits>& limits, const Types::json_pairs& variables,
                              const Types::expression& expression);

// Sets the visit counter of the evaluation running on this thread (or the
// process-wide one outside an evaluation) to 0.
void reset_visit();

// --- The pieces, exposed for their callers and tests ------------------------

// The value at a dotted path: segments split at every "." (empty segments
// count); a name takes its first pair; an array index (sign, digits, 0x/0o/0b
// prefixes, underscores ignored) only as the last segment. Else null.
Json resolve_path(const Types::json_pairs& variables, std::string_view path);

// null false; booleans themselves; numbers when not zero (NaN and big integers
// true); strings and arrays when not empty; objects always true.
bool to_bool(const Json& value);

// Structural equality where 1 differs from 1.0, NaN equals nothing, and
// objects compare without regard to member order (repeated names in their
// order).
bool json_equal(const Json& a, const Json& b);

// Both values as floats (a string that reads entirely as a number as that
// number, any other non-number as 0.0), compared with NaN equal to NaN and
// below every other number: 1, 0 or -1.
int compare_json_numbers(const Json& a, const Json& b);

// An array holding an element equal to `b`, or two strings where `b` is a
// substring of `a` (the empty string is in every string).
bool json_contains(const Json& a, const Json& b);
bool json_has_key(const Json& value, std::string_view key);
// null, "", [] and {}.
bool json_is_empty(const Json& value);

}  // namespace vey::Expression
