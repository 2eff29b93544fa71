// Internal to the runtime: steps shared by the invocation operations
// (invoke.cpp, generation.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace vey::Runtime::detail {

// The runtime's session id, made and stored when absent (not handed on).
std::string ensure_session_id(t& runtime);

// Publishes the event, then hands it to `on_event` when given.
Engine::event_callback combined_event(t& runtime, Engine::event_callback on_event);

// `on_chunk` called under the runtime's host-callback lock (empty stays
// empty).
Engine::chunk_callback locked_chunk_callback(t& runtime, Engine::chunk_callback on_chunk);

// The agent with the skill effects of this request applied: the active
// skills for `input` and `user_skills`; with `announce`, one Skill_activated
// per active id; Cache_invalidated_by_skill when an effect changes the
// prompt or the number of tools.
Engine::agent_config apply_skill_effects(t& runtime, Engine::agent_config agent,
                                         const std::vector<std::string>& user_skills, const std::string& input,
                                         bool announce);

// Adds the invocation's counters to the runtime's when it ends, however it
// ends.
class metrics_fold {
 public:
  metrics_fold(t& runtime, std::shared_ptr<Metrics> from) : runtime_(runtime), from_(std::move(from)) {}
  ~metrics_fold() {
    if (from_) Metrics::merge_into(*runtime_.metrics, *from_);
  }
  metrics_fold(const metrics_fold&) = delete;
  metrics_fold& operator=(const metrics_fold&) = delete;

 private:
  t& runtime_;
  std::shared_ptr<Metrics> from_;
};

invoke_failure failure(Types::error_category error, Types::conversation conversation = {});

}  // namespace vey::Runtime::detail
