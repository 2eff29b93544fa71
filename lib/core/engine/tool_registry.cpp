/*
 * Keeps tool handlers in a table by name and hands them out as copies. Each operation holds the
 * mutex just for its work on the table, so a caller runs a resolved handler without the lock, and
 * a later replace or unregister does not touch a copy already given out.
 */
#include "core/engine/tool_registry.hpp"

#include <algorithm>

namespace vey {

std::expected<void, Tool_registry::registry_error> Tool_registry::register_(
    const Types::tool_descriptor& descriptor, tool_handler handler) {
  std::lock_guard l(m_);
  // Test and insertion are one step under one lock, so of two threads registering the same name
  // just one succeeds.
  if (!handlers_.try_emplace(descriptor.name, std::move(handler)).second)
    return std::unexpected(registry_error::Duplicate_tool{descriptor.name});
  return {};
}

void Tool_registry::replace(const std::string& name, tool_handler handler) {
  std::lock_guard l(m_);
  handlers_.insert_or_assign(name, std::move(handler));
}

std::expected<void, Tool_registry::registry_error> Tool_registry::unregister(const std::string& name) {
  std::lock_guard l(m_);
  if (handlers_.erase(name) == 0) return std::unexpected(registry_error::Tool_not_found{name});
  return {};
}

std::optional<tool_handler> Tool_registry::resolve(std::string_view name) const {
  std::lock_guard l(m_);
  // Hash and std::equal_to<> are both transparent, which lets a string_view be looked up without
  // building a std::string.
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Tool_registry::names() const {
  std::vector<std::string> out;
  {
    std::lock_guard l(m_);
    out.reserve(handlers_.size());
    for (const auto& [name, handler] : handlers_) out.push_back(name);
  }
  // std::string compares as unsigned bytes (char_traits<char> uses memcmp).
  std::sort(out.begin(), out.end());
  return out;
}

void Tool_registry::copy_all(const Tool_registry& source, Tool_registry& target) {
  // Going through a local list means the two mutexes are never held together. Copies in opposite
  // directions therefore cannot deadlock, and copying a registry onto itself does not lock its
  // mutex twice. The target receives the source as it was at the first lock.
  std::vector<std::pair<std::string, tool_handler>> entries;
  {
    std::lock_guard l(source.m_);
    entries.assign(source.handlers_.begin(), source.handlers_.end());
  }
  std::lock_guard l(target.m_);
  for (auto& [name, handler] : entries) target.handlers_.insert_or_assign(std::move(name), std::move(handler));
}

std::optional<Types::tool_descriptor> Tool_registry::find_descriptor(const std::vector<Types::tool_descriptor>& tools,
                                                                     std::string_view name) {
  auto it = std::find_if(tools.begin(), tools.end(), [&](const auto& d) { return d.name == name; });
  if (it == tools.end()) return std::nullopt;
  return *it;
}

}  // namespace vey
