// A persistence that stores nothing but conversations, which it keeps in
// memory. Every save succeeds, every other load finds nothing. Thread-safe:
// the table has its own lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/event.hpp"
#include "core/types/ids.hpp"
#include "core/types/task.hpp"
#include "core/types/workflow.hpp"
#include "platform/json.hpp"

namespace vey {

class Noop_persistence {
 public:
  Noop_persistence();
  Noop_persistence(const Noop_persistence&) = delete;
  Noop_persistence& operator=(const Noop_persistence&) = delete;

  void close() {}

  Result<void> save_events(const std::optional<std::string>&, const std::vector<Types::event_envelope>&) { return {}; }
  Result<void> save_task_state(const Types::task_state&) { return {}; }
  Result<bool> save_workflow_state(const Types::Workflow_run_id&, const Types::workflow_status&,
                                   const std::optional<Types::workflow_checkpoint>&) {
    return true;
  }
  Result<bool> save_workflow_state_text(const Types::Workflow_run_id&, const Types::workflow_status&,
                                        std::string_view) {
    return true;
  }
  Result<void> save_pending_approval(const std::string&, const std::string&, const Json&, double) { return {}; }
  // Nothing is stored to contend for: every take succeeds.
  Result<bool> delete_pending_approval(const std::string&) { return true; }

  Result<std::vector<Types::event>> load_events(const Types::Task_id&) { return {}; }
  Result<std::optional<Types::task_state>> load_task_state(const Types::Task_id&) { return std::nullopt; }
  Result<std::optional<Types::workflow_checkpoint>> load_workflow_state(const Types::Workflow_run_id&) {
    return std::nullopt;
  }
  Result<std::optional<Json>> load_pending_approval(const std::string&) { return std::nullopt; }
  // Nothing is stored to contend for: every claim succeeds.
  Result<bool> claim_suspended_workflow(const Types::Workflow_run_id&, std::int64_t, const Types::workflow_status&) {
    return true;
  }
  Result<bool> is_workflow_suspended(const Types::Workflow_run_id&, std::int64_t) { return true; }
  Result<bool> has_suspended_workflow_runs(const std::string&) { return false; }
  Result<std::vector<std::string>> list_expired_approvals(double) { return {}; }

  // Replaces what is held under the session id; the scope is ignored.
  Result<void> save_conversation(const std::optional<std::string>& scope, const std::string& session_id,
                                 const Types::conversation& conversation);
  Result<std::optional<Types::conversation>> load_conversation(const std::string& session_id);
  // Some held conversation (the first the table yields), or nothing when
  // none is held; the scope is ignored.
  Result<std::optional<std::pair<std::string, Types::conversation>>> load_most_recent_conversation(
      const std::optional<std::string>& scope);

  // Calls `body` and answers its value.
  template <class F>
  auto transaction(F&& body) -> Result<decltype(body())> {
    return body();
  }

 private:
  std::mutex m_;
  std::unordered_map<std::string, Types::conversation> conversations_;  // guarded by m_
};

}  // namespace vey
