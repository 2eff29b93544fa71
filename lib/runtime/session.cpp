// Session id, queues, tool-call hooks, providers, fallback policy and
// user-activated skills.
#include "runtime/runtime.hpp"
#include "core/types/ids.hpp"

namespace vey::Runtime {

using Types::error_category;

// The id is held both in the runtime and in the event service, so a change has to reach both or
// events would go on under the previous id. A later call replaces the earlier id, and an empty
// string counts as an id like any other.
void set_session_id(t& rt, std::string session_id) {
  rt.session_id.set(session_id);
  rt.services.events.set_session_id(session_id);
}

// Creates the id on first use. The test for a missing id and its creation sit in one update
// callback, so an id already set is returned unchanged.
std::string get_session_id(t& rt) {
  bool made = false;
  std::string id = rt.session_id.update([&](std::optional<std::string>& current) {
    if (!current) {
      current = Types::Session_id::to_string(Types::Session_id::create());
      made = true;
    }
    return *current;
  });
  // Only the call that created the id passes it on, after the update has returned; set_session_id
  // has already done so for an id it stored.
  if (made) rt.services.events.set_session_id(id);
  return id;
}

void steer(t& rt, std::string message) { rt.steering_queue->enqueue(std::move(message)); }
void follow_up(t& rt, std::string message) { rt.follow_up_queue->enqueue(std::move(message)); }
std::vector<std::string> drain_steering(t& rt) { return rt.steering_queue->drain_all(); }
std::vector<std::string> drain_followup(t& rt) { return rt.follow_up_queue->drain_all(); }
bool has_pending_steering(t& rt) { return rt.steering_queue->has_items(); }
bool has_pending_followup(t& rt) { return rt.follow_up_queue->has_items(); }

void register_tool_call_hook(t& rt, Hook::tool_call_hook hook) {
  // Appended without a duplicate check: a hook registered twice is in the list twice, and the list
  // keeps registration order.
  rt.tool_call_hooks.update([&](auto& hooks) { hooks.push_back(std::move(hook)); });
}

void clear_tool_call_hooks(t& rt) { rt.tool_call_hooks.set({}); }

Hook::hook_decision run_tool_call_hooks(t& rt, const Hook::hook_context& context) {
  return Hook::run_chain(rt.tool_call_hooks.get(), context);
}

Result<void> register_llm_provider(t& rt, const std::string& id, Engine::llm_service service) {
  // A refused registration is reported as Internal, while set_default_provider reports an unknown
  // id as Invalid_input.
  if (!Provider_registry::register_(*rt.providers, id, std::move(service)))
    return std::unexpected(error_category::Internal{"Duplicate provider id: " + id});
  return {};
}

Result<void> set_default_provider(t& rt, const std::string& id) {
  if (!Provider_registry::set_default(*rt.providers, id))
    return std::unexpected(error_category::Invalid_input{"Unknown LLM provider id: " + id});
  return {};
}

std::optional<std::string> get_default_provider_id(t& rt) { return Provider_registry::default_id(*rt.providers); }

std::vector<std::string> list_llm_providers(t& rt) { return Provider_registry::list_ids(*rt.providers); }

// The default serves only when no id is given. An unknown id is an error even if a default exists,
// and an empty string is looked up as an id.
Result<Engine::llm_service> get_llm_service(t& rt, const std::optional<std::string>& id) {
  if (!id) {
    auto service = Provider_registry::get_default(*rt.providers);
    if (!service) return std::unexpected(error_category::Internal{"No default LLM provider configured"});
    return std::move(*service);
  }
  auto service = Provider_registry::get(*rt.providers, *id);
  if (!service) return std::unexpected(error_category::Internal{"Unknown LLM provider id: " + *id});
  return std::move(*service);
}

Result<std::vector<std::string>> list_models(t& rt, const std::optional<std::string>& id) {
  auto service = get_llm_service(rt, id);
  if (!service) return std::unexpected(std::move(service.error()));
  // A provider may leave this callable unset, so it is tested before the call.
  if (!service->list_models)
    return std::unexpected(error_category::Internal{"list_models not supported for this provider"});
  return service->list_models();
}

void set_fallback_policy(t& rt, Types::fallback_policy policy) { rt.fallback_policy.set(std::move(policy)); }
Types::fallback_policy get_fallback_policy(t& rt) { return rt.fallback_policy.get(); }

// Replaces the whole list: setting {"a"} and then {"b"} leaves {"b"}.
void set_user_activated_skills(t& rt, std::vector<std::string> ids) { rt.user_activated_skills.set(std::move(ids)); }
void clear_user_activated_skills(t& rt) { rt.user_activated_skills.set({}); }
std::vector<std::string> get_user_activated_skills(t& rt) { return rt.user_activated_skills.get(); }

}  // namespace vey::Runtime
