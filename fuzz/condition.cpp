// The condition evaluator: {"expression": <expression>, "variables": {...}}
// evaluated within the default limits and within generous ones.
#include "core/types/tools.hpp"
#include "fuzz/fuzz_input.hpp"
#include "workflow/expression.hpp"

// Input that is not a JSON object, or whose expression is missing or cannot be converted, returns
// early, so the evaluator sees only well-formed expressions.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto json = Fuzz::json_of(Fuzz::text_of(data, size));
  if (!json || !json->is_object()) return 0;
  const Json* text = json->find("expression");
  if (!text) return 0;
  auto expression = Types::expression_of_json(*text);
  if (!expression) return 0;
  Types::json_pairs variables;
  // Missing or non-object variables leave the list empty; the expression is evaluated all the
  // same.
  if (const Json* vars = json->find("variables"); vars && vars->is_object()) {
    for (const auto& [name, value] : vars->as_object()) variables.emplace_back(name, value);
  }
  // Only a successful result is also serialized.
  if (auto value = Expression::evaluate(std::nullopt, variables, *expression)) Fuzz::write_out(*value);
  (void)Expression::evaluate_to_bool(Types::eval_limits{100, 100000}, variables, *expression);
  return 0;
}
