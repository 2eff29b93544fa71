/*
 * Keeps conversations in one hash table keyed by session id; each save and load holds the same
 * mutex, and loads answer copies, so a caller's value is unaffected by later saves.
 */
#include "storage/noop_persistence.hpp"

namespace vey {

Noop_persistence::Noop_persistence() { conversations_.reserve(16); }

Result<void> Noop_persistence::save_conversation(const std::optional<std::string>&, const std::string& session_id,
                                                 const Types::conversation& conversation) {
  std::lock_guard lock(m_);
  conversations_.insert_or_assign(session_id, conversation);
  return {};
}

Result<std::optional<Types::conversation>> Noop_persistence::load_conversation(const std::string& session_id) {
  std::lock_guard lock(m_);
  auto it = conversations_.find(session_id);
  if (it == conversations_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::pair<std::string, Types::conversation>>> Noop_persistence::load_most_recent_conversation(
    const std::optional<std::string>&) {
  std::lock_guard lock(m_);
  // Answered before begin() is dereferenced, which an empty table does not allow.
  if (conversations_.empty()) return std::nullopt;
  return *conversations_.begin();
}

}  // namespace vey
