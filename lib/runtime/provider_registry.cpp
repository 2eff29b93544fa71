/*
 * Keeps model services by id together with a default id. Changes test the table and act on the
 * answer under one hold of m_, while get and list_ids rely on the table's own lock. Failures come
 * back as registry_error values.
 */
#include "runtime/provider_registry.hpp"

#include <algorithm>
#include <utility>

namespace vey::Provider_registry {

result<void> register_(t& registry, const std::string& id, Engine::llm_service service) {
  std::lock_guard lock(registry.m_);
  if (Types::htbl_get(registry.providers_, id)) return std::unexpected(registry_error::Duplicate{id});
  Types::htbl_set(registry.providers_, id, std::move(service));
  // Filled only while empty: after registering "a" and then "b" it still holds "a", until
  // set_default names "b".
  if (!registry.default_id_) registry.default_id_ = id;
  return {};
}

std::vector<std::string> list_ids(t& registry) {
  std::vector<std::string> ids;
  Types::htbl_iter(registry.providers_, [&](const std::string& id, const Engine::llm_service&) { ids.push_back(id); });
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

result<void> set_default(t& registry, const std::string& id) {
  std::lock_guard lock(registry.m_);
  if (!Types::htbl_get(registry.providers_, id)) return std::unexpected(registry_error::Unknown{id});
  registry.default_id_ = id;
  return {};
}

result<Engine::llm_service> get_default(t& registry) {
  std::lock_guard lock(registry.m_);
  if (!registry.default_id_) return std::unexpected(registry_error::No_default{});
  // No removal exists, so the default is always registered.
  if (auto service = Types::htbl_get(registry.providers_, *registry.default_id_)) return std::move(*service);
  return std::unexpected(registry_error::No_default{});
}

result<Engine::llm_service> get(t& registry, const std::string& id) {
  // m_ is not needed here, because this is a single table lookup that does not read default_id_.
  if (auto service = Types::htbl_get(registry.providers_, id)) return std::move(*service);
  return std::unexpected(registry_error::Unknown{id});
}

std::optional<std::string> default_id(t& registry) {
  std::lock_guard lock(registry.m_);
  return registry.default_id_;
}

}  // namespace vey::Provider_registry
