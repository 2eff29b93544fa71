// The skill operations that need a runtime: its registry and its own list of
// user-activated skills.
#include "runtime/runtime.hpp"

namespace vey::Runtime {

Result<Skill_registry::skill> register_skill(t& rt, Skills::skill_descriptor descriptor) {
  return Skills::register_skill(rt.skill_registry, std::move(descriptor));
}

std::vector<Skills::skill_descriptor> list_skills(t& rt) { return Skills::list_skills(rt.skill_registry); }

// A given list replaces the runtime's own and is not merged with it. If the runtime holds "a",
// passing "b" uses only "b", and passing an empty list uses no user-activated skill; only nullopt
// falls back to "a".
std::vector<Skills::skill_effect> compute_active_skill_effects(t& rt,
                                                               const std::optional<std::vector<std::string>>& user_skills,
                                                               std::string_view text) {
  return Skills::compute_active_skill_effects(user_skills ? *user_skills : rt.user_activated_skills.get(),
                                              rt.skill_registry, text);
}

// Chooses between the two lists exactly as compute_active_skill_effects does; keep both in step,
// or the ids and the effects would be worked out from different lists.
std::vector<std::string> get_active_skill_ids(t& rt, const std::optional<std::vector<std::string>>& user_skills,
                                              std::string_view text) {
  return Skills::get_active_skill_ids(user_skills ? *user_skills : rt.user_activated_skills.get(), rt.skill_registry,
                                      text);
}

}  // namespace vey::Runtime
