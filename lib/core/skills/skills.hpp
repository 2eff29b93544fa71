// The skill operations of a runtime: registering and listing skills, making a
// descriptor, choosing the skills active for one request, merging their
// effects and applying the merged effect to an agent definition.
//
// The Runtime module wraps the operations that need a runtime: it passes its
// skill registry and, where the caller gives no user-activated ids, its own
// list of them. The others are pure. Every operation may be called from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/agent_config.hpp"
#include "core/skills/skill_descriptor.hpp"
#include "core/skills/skill_registry.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey::Skills {

// Registers the skill whose activation yields the descriptor's override and
// tool filter, and answers it. Invalid_input "Skill already registered: <id>"
// when the id is taken (the registered skill stays). The descriptor is not
// validated.
Result<Skill_registry::skill> register_skill(Skill_registry::t& registry, skill_descriptor descriptor);
// The registered descriptors, ascending by id.
std::vector<skill_descriptor> list_skills(Skill_registry::t& registry);

// A descriptor of schema version 1 named after its id, with no source path.
// Invalid_input "skill id cannot be empty", or "description exceeds 1024
// chars (<bytes>)" for a description over 1024 bytes.
Result<skill_descriptor> make_skill(std::string id, std::string description,
                                    std::optional<Types::skill_prompt_zone> system_prompt_override = std::nullopt,
                                    tool_filter filter = tool_filter::All_tools{},
                                    skill_trigger trigger = skill_trigger::Auto{},
                                    std::optional<Json> expected_output = std::nullopt);

// Whether `needle` occurs in `text`, byte for byte (the empty needle always).
bool contains_substring(std::string_view text, std::string_view needle);

// The effects of the skills active for a request with text `text`, in order:
// first the triggered ones, by ascending id (an Auto skill without its prompt
// override, a Keyword skill whose keyword occurs in the text in full), then
// the registered skills whose id is in `user_activated`, by ascending id, in
// full. A skill both triggered and user-activated contributes twice; ids not
// registered are ignored.
std::vector<skill_effect> compute_active_skill_effects(const std::vector<std::string>& user_activated,
                                                       Skill_registry::t& registry, std::string_view text);
// The ids of the skills compute_active_skill_effects chooses, in its order.
std::vector<std::string> get_active_skill_ids(const std::vector<std::string>& user_activated,
                                              Skill_registry::t& registry, std::string_view text);

// One effect: the neutral one for none; otherwise the override of the last
// effect (also when it has none) and the tool filters folded from the left.
skill_effect compose_skill_effects(const std::vector<skill_effect>& effects);

// A copy of `config` whose system prompt is the effect's override, when it has
// one (Both_prompts: one volatile prompt, stable text, "\n", volatile text),
// and whose tools are those the filter keeps, in the agent's order.
Engine::agent_config apply_skill_effect_to_config(const skill_effect& effect, const Engine::agent_config& config);

}  // namespace vey::Skills
