// The model providers of one runtime by id, one of them the default.
//
// Thread safety: every operation may be called from any thread. The table is
// a locked table; registering and choosing the default are each one step
// under the registry's own mutex, so two registrations never both become the
// default and a duplicate id is refused even when registered concurrently.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/types/form.hpp"
#include "core/types/locked_table.hpp"

namespace vey::Provider_registry {

// Duplicate: `register_` of an id already taken. Unknown: `set_default` or
// `get` of an id not registered. No_default: `get_default` before any
// registration.
#define VEY_CTORS_registry_error(C0, C, R, F) \
  C(Duplicate, F(std::string, id))            \
  C(Unknown, F(std::string, id))              \
  C0(No_default)
VEY_VARIANT(registry_error)
#undef VEY_CTORS_registry_error

template <class T>
using result = std::expected<T, registry_error>;

// The registry: model services by provider id, and the default among them.
class t {
 public:
  // An empty registry without a default.
  t() = default;
  t(const t&) = delete;
  t& operator=(const t&) = delete;

 private:
  friend result<void> register_(t&, const std::string&, Engine::llm_service);
  friend std::vector<std::string> list_ids(t&);
  friend result<void> set_default(t&, const std::string&);
  friend result<Engine::llm_service> get_default(t&);
  friend result<Engine::llm_service> get(t&, const std::string&);
  friend std::optional<std::string> default_id(t&);

  Types::locked_table<std::string, Engine::llm_service> providers_{8};
  // Serialises the changes: a registration's test and insert, and the
  // default's test and update.
  std::mutex m_;
  std::optional<std::string> default_id_;  // guarded by m_
};

// Puts `service` under `id`; the first registered id becomes the default and
// a later registration never moves it. Duplicate (nothing changed) when the
// id is taken.
result<void> register_(t& registry, const std::string& id, Engine::llm_service service);
// Every registered id, in ascending byte order ("C" before "a").
std::vector<std::string> list_ids(t& registry);
// Makes a registered id the default; Unknown (default unchanged) otherwise.
result<void> set_default(t& registry, const std::string& id);
// A copy of the default provider's record, or No_default.
result<Engine::llm_service> get_default(t& registry);
// A copy of the record registered under `id`, or Unknown.
result<Engine::llm_service> get(t& registry, const std::string& id);
std::optional<std::string> default_id(t& registry);

}  // namespace vey::Provider_registry
