// The registered skills of one runtime, keyed by descriptor id, at most one
// per id.
//
// Thread safety: every operation may be called from any thread; the table's
// mutex is held for one table step and never while an activation runs.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/skills/skill_descriptor.hpp"
#include "core/types/form.hpp"

namespace vey::Skill_registry {

// Yields the skill's effect; called each time the skill is active.
using activation = std::function<Skills::skill_effect()>;

struct skill {
  Skills::skill_descriptor descriptor;
  Skill_registry::activation activate;
};

#define VEY_CTORS_registry_error(C0, C, R, F) \
  C(Already_registered, F(std::string, id))   \
  C(Not_registered, F(std::string, id))
VEY_VARIANT(registry_error)
#undef VEY_CTORS_registry_error

// The registry: the skills of a runtime, by id.
class t {
 public:
  // An empty table.
  t() : tbl_(16) {}
  t(const t&) = delete;
  t& operator=(const t&) = delete;

 private:
  friend std::expected<void, registry_error> register_(t&, skill);
  friend void replace(t&, const std::string&, activation);
  friend std::optional<activation> resolve(t&, const std::string&);
  friend std::expected<void, registry_error> remove(t&, const std::string&);
  friend std::vector<std::string> list(t&);
  friend std::vector<Skills::skill_descriptor> list_descriptors(t&);

  std::mutex m_;
  std::unordered_map<std::string, skill> tbl_;  // guarded by m_
};

// A new empty table.
std::unique_ptr<t> create();
// Adds the skill under its descriptor's id; Already_registered (table
// unchanged) when the id is taken.
std::expected<void, registry_error> register_(t& table, skill s);
// Gives a registered skill a new activation, keeping its descriptor; an id
// not registered changes nothing.
void replace(t& table, const std::string& id, activation a);
// The activation registered under `id`, or nullopt.
std::optional<activation> resolve(t& table, const std::string& id);
// The first descriptor of `descriptors` with that id, or nullopt.
std::optional<Skills::skill_descriptor> find_descriptor(const std::vector<Skills::skill_descriptor>& descriptors,
                                                        const std::string& id);
// Removes the skill; Not_registered when there is none.
std::expected<void, registry_error> remove(t& table, const std::string& id);
// The registered ids, ascending by bytes.
std::vector<std::string> list(t& table);
// The registered descriptors, ascending by the bytes of their ids.
std::vector<Skills::skill_descriptor> list_descriptors(t& table);

}  // namespace vey::Skill_registry
