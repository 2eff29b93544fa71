/*
 * Expands the json_form macros for the types agent.hpp declares with converters, and builds system
 * prompts tagged with their zone. The tag is set by the builder chosen, as prompt_of in skills.cpp
 * does for a skill's override.
 */
#include "core/types/agent.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_VARIANT(skill_prompt_zone)
VEY_JSON_VARIANT(context_strategy)
VEY_JSON_VARIANT(context_compression_skip_reason)
VEY_JSON_NAMES(retryable_condition)
VEY_JSON_VARIANT(backoff_strategy)
VEY_JSON_RECORD(retry_policy)
VEY_JSON_RECORD(resource_quota)
VEY_JSON_RECORD(system_prompt_template)
VEY_JSON_VARIANT(cache_strategy)
VEY_JSON_NAMES(zone_tag)
VEY_JSON_RECORD(system_prompt)

system_prompt stable_prompt(std::string text) {
  return system_prompt{std::move(text), zone_tag::Zone_stable};
}

system_prompt volatile_prompt(std::string text) {
  return system_prompt{std::move(text), zone_tag::Zone_volatile};
}

}  // namespace vey::Types
