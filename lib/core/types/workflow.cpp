/*
 * Expands the JSON form macros for the workflow types and finds non-finite numbers in a definition
 * by searching a JSON object built from it.
 */
#include "core/types/workflow.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_NAMES_SET(reduce_strategy)
VEY_JSON_VARIANT(workflow_step)
VEY_JSON_VARIANT(failure_policy)
VEY_JSON_RECORD(workflow_def)

VEY_JSON_NAMES_SET(workflow_result_status)
VEY_JSON_RECORD(workflow_result)
VEY_JSON_RECORD(workflow_checkpoint)
VEY_JSON_VARIANT(workflow_status)
VEY_JSON_RECORD(workflow_run)

std::optional<std::string> non_finite_number_at(const workflow_def& def) {
  Json variables = Json::object();
  for (const auto& [name, value] : def.variables) variables.push_back(name, value);
  // The fields left out are strings and 64-bit integers, which cannot hold a non-finite number.
  return Json::object({{"steps", workflow_step_to_json(def.steps)},
                       {"variables", std::move(variables)},
                       {"failure_policy", failure_policy_to_json(def.failure_policy)},
                       {"timeout", def.timeout}})
      .non_finite_at();
}

}  // namespace vey::Types
