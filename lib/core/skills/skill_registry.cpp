/*
 * Keeps skills in a hash table behind one mutex, which every function taking the table locks for
 * itself. Results are copies, so callers can keep or run them after the lock is gone. As the mutex
 * is not recursive, these functions must not call each other while holding it.
 */
#include "core/skills/skill_registry.hpp"

#include <algorithm>
#include <utility>

namespace vey::Skill_registry {

std::unique_ptr<t> create() { return std::make_unique<t>(); }

std::expected<void, registry_error> register_(t& table, skill s) {
  std::lock_guard lock(table.m_);
  // Copied rather than moved out, because the stored descriptor keeps its own id and
  // list_descriptors sorts by it.
  std::string id = s.descriptor.id;
  if (table.tbl_.contains(id)) return std::unexpected(registry_error::Already_registered{id});
  table.tbl_.emplace(std::move(id), std::move(s));
  return {};
}

void replace(t& table, const std::string& id, activation a) {
  std::lock_guard lock(table.m_);
  if (auto it = table.tbl_.find(id); it != table.tbl_.end()) it->second.activate = std::move(a);
}

std::optional<activation> resolve(t& table, const std::string& id) {
  std::lock_guard lock(table.m_);
  auto it = table.tbl_.find(id);
  if (it == table.tbl_.end()) return std::nullopt;
  // A copy, so the caller can run it unlocked; a later replace or remove does not affect it.
  return it->second.activate;
}

std::optional<Skills::skill_descriptor> find_descriptor(const std::vector<Skills::skill_descriptor>& descriptors,
                                                        const std::string& id) {
  auto it = std::find_if(descriptors.begin(), descriptors.end(), [&](const auto& d) { return d.id == id; });
  if (it == descriptors.end()) return std::nullopt;
  return *it;
}

std::expected<void, registry_error> remove(t& table, const std::string& id) {
  std::lock_guard lock(table.m_);
  if (table.tbl_.erase(id) == 0) return std::unexpected(registry_error::Not_registered{id});
  return {};
}

std::vector<std::string> list(t& table) {
  std::vector<std::string> ids;
  {
    // Only the copying is locked. The sort afterwards gives a fixed order, since an
    // unordered_map's own order is unspecified.
    std::lock_guard lock(table.m_);
    ids.reserve(table.tbl_.size());
    for (const auto& entry : table.tbl_) ids.push_back(entry.first);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Skills::skill_descriptor> list_descriptors(t& table) {
  std::vector<Skills::skill_descriptor> descriptors;
  {
    std::lock_guard lock(table.m_);
    descriptors.reserve(table.tbl_.size());
    for (const auto& entry : table.tbl_) descriptors.push_back(entry.second.descriptor);
  }
  std::sort(descriptors.begin(), descriptors.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return descriptors;
}

}  // namespace vey::Skill_registry
