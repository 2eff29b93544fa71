/*
 * Turns registered skills into changes to an agent configuration. For one request the path is
 * compute_active_skill_effects, which runs the activations of the chosen skills, then
 * compose_skill_effects, which merges the results into one, then apply_skill_effect_to_config,
 * which writes that into a copy of the configuration. Order matters on the way: the last effect
 * decides the prompt, while each tool filter can only narrow the ones before it. The registry's
 * lock is not held while activations run.
 */
#include "core/skills/skills.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vey::Skills {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Filters `names` in order, keeping duplicates: `wanted` true gives the names also in `other`,
// false those missing from it. With {read, grep} and {grep}, true gives {grep} and false gives
// {read}.
std::vector<std::string> keep_if_in(const std::vector<std::string>& names, const std::vector<std::string>& other,
                                    bool wanted) {
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (contains(other, name) == wanted) kept.push_back(name);
  return kept;
}

// The filter of `so_far` narrowed by `next`.
tool_filter merge_filters(const tool_filter& so_far, const tool_filter& next) {
  // All_tools is neutral on either side. Past these two lines both filters are Only or Except, so
  // the std::get calls below cannot throw.
  if (std::holds_alternative<tool_filter::All_tools>(next)) return so_far;
  if (std::holds_alternative<tool_filter::All_tools>(so_far)) return next;
  if (auto a = std::get_if<tool_filter::Only>(&so_far)) {
    // Two lists with nothing in common give an empty Only, which keeps no tool at all, unlike
    // All_tools.
    if (auto b = std::get_if<tool_filter::Only>(&next)) return tool_filter::Only{keep_if_in(a->names, b->names, true)};
    return tool_filter::Only{keep_if_in(a->names, std::get<tool_filter::Except>(next).names, false)};
  }
  const auto& a = std::get<tool_filter::Except>(so_far);
  // Except{grep} followed by Only{read, grep} becomes Only{read}, the same result as in the
  // opposite order.
  if (auto b = std::get_if<tool_filter::Only>(&next)) return tool_filter::Only{keep_if_in(b->names, a.names, false)};
  std::vector<std::string> both = a.names;
  const auto& more = std::get<tool_filter::Except>(next).names;
  // A name in both lists ends up twice, which changes nothing because filter_keeps only asks
  // whether it occurs.
  both.insert(both.end(), more.begin(), more.end());
  return tool_filter::Except{std::move(both)};
}

bool keyword_matches(const skill_trigger::Keyword& trigger, std::string_view text) {
  return std::any_of(trigger.keywords.begin(), trigger.keywords.end(),
                     [&](const std::string& k) { return contains_substring(text, k); });
}

struct active_skill {
  std::string id;
  skill_effect effect;
};

std::vector<active_skill> active_skills(const std::vector<std::string>& user_activated, Skill_registry::t& registry,
                                        std::string_view text) {
  // A snapshot sorted by id; both passes walk it, so a skill registered meanwhile is not seen.
  const auto descriptors = Skill_registry::list_descriptors(registry);
  std::vector<active_skill> active;
  for (const auto& d : descriptors) {
    const bool is_auto = std::holds_alternative<skill_trigger::Auto>(d.trigger);
    const auto* keyword = std::get_if<skill_trigger::Keyword>(&d.trigger);
    if (!is_auto && !(keyword && keyword_matches(*keyword, text))) continue;
    auto activate = Skill_registry::resolve(registry, d.id);
    // Another thread may have removed the skill since the snapshot.
    if (!activate) continue;
    skill_effect effect = (*activate)();
    if (is_auto) effect.system_prompt_override.reset();
    active.push_back({d.id, std::move(effect)});
  }
  // Walking the descriptors rather than `user_activated` gives id order and makes a repeated id
  // count once in this pass. Coming last, these skills win the prompt in compose_skill_effects.
  for (const auto& d : descriptors) {
    if (!contains(user_activated, d.id)) continue;
    if (auto activate = Skill_registry::resolve(registry, d.id)) active.push_back({d.id, (*activate)()});
  }
  return active;
}

Types::system_prompt prompt_of(const Types::skill_prompt_zone& zone) {
  if (auto s = std::get_if<Types::skill_prompt_zone::Stable_prompt>(&zone)) return Types::stable_prompt(s->text);
  if (auto v = std::get_if<Types::skill_prompt_zone::Volatile_prompt>(&zone)) return Types::volatile_prompt(v->text);
  const auto& both = std::get<Types::skill_prompt_zone::Both_prompts>(zone);
  return Types::volatile_prompt(both.stable + "\n" + both.volatile_);
}

bool filter_keeps(const tool_filter& filter, const std::string& name) {
  if (auto only = std::get_if<tool_filter::Only>(&filter)) return contains(only->names, name);
  if (auto except = std::get_if<tool_filter::Except>(&filter)) return !contains(except->names, name);
  return true;
}

}  // namespace

Result<Skill_registry::skill> register_skill(Skill_registry::t& registry, skill_descriptor descriptor) {
  // Taken before the descriptor is moved. The lambda holds its own copy, so each activation yields
  // the same effect.
  skill_effect effect{descriptor.system_prompt_override, descriptor.tool_filter};
  Skill_registry::skill s{std::move(descriptor), [effect] { return effect; }};
  // Passes a copy, as `s` is still needed for the message or the answer. register_ fails only for
  // a taken id.
  if (!Skill_registry::register_(registry, s))
    return std::unexpected(Types::error_category::Invalid_input{"Skill already registered: " + s.descriptor.id});
  return s;
}

std::vector<skill_descriptor> list_skills(Skill_registry::t& registry) {
  return Skill_registry::list_descriptors(registry);
}

Result<skill_descriptor> make_skill(std::string id, std::string description,
                                    std::optional<Types::skill_prompt_zone> system_prompt_override, tool_filter filter,
                                    skill_trigger trigger, std::optional<Json> expected_output) {
  if (id.empty()) return std::unexpected(Types::error_category::Invalid_input{"skill id cannot be empty"});
  if (description.size() > 1024)
    return std::unexpected(
        Types::error_category::Invalid_input{fmt::format("description exceeds 1024 chars ({})", description.size())});
  // Copied first, because the next statement moves `id` away.
  std::string name = id;
  return skill_descriptor{1,
                          std::move(id),
                          std::move(name),
                          std::move(description),
                          std::move(system_prompt_override),
                          std::move(filter),
                          std::move(trigger),
                          std::move(expected_output),
                          ""};
}

bool contains_substring(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::vector<skill_effect> compute_active_skill_effects(const std::vector<std::string>& user_activated,
                                                       Skill_registry::t& registry, std::string_view text) {
  std::vector<skill_effect> effects;
  for (auto& a : active_skills(user_activated, registry, text)) effects.push_back(std::move(a.effect));
  return effects;
}

std::vector<std::string> get_active_skill_ids(const std::vector<std::string>& user_activated,
                                              Skill_registry::t& registry, std::string_view text) {
  std::vector<std::string> ids;
  // The activations run here too, though their effects are dropped.
  for (auto& a : active_skills(user_activated, registry, text)) ids.push_back(std::move(a.id));
  return ids;
}

skill_effect compose_skill_effects(const std::vector<skill_effect>& effects) {
  if (effects.empty()) return {};
  // With overrides A, then none, the result has none, so the agent's own prompt stays. All_tools
  // is the neutral start of the fold.
  skill_effect merged{effects.back().system_prompt_override, tool_filter::All_tools{}};
  for (const auto& e : effects) merged.tool_filter = merge_filters(merged.tool_filter, e.tool_filter);
  return merged;
}

Engine::agent_config apply_skill_effect_to_config(const skill_effect& effect, const Engine::agent_config& config) {
  Engine::agent_config changed = config;
  if (effect.system_prompt_override) changed.system_prompt = prompt_of(*effect.system_prompt_override);
  changed.tools.clear();
  // The filter can only drop tools the agent has; a name in Only that matches no tool adds
  // nothing.
  for (const auto& tool : config.tools)
    if (filter_keeps(effect.tool_filter, tool.name)) changed.tools.push_back(tool);
  return changed;
}

}  // namespace vey::Skills
