// The persistence_service record over a state database handle.
#include "storage/persistence_service.hpp"
#include "storage/sqlite_persistence.hpp"

namespace vey {

// Turns one database handle into a persistence_service record: a closure per operation, which
// passes its arguments on unchanged and returns what the handle returns. The closures share
// ownership, so the handle object lives as long as a copy of one of them does; close() acts on
// that shared object and does not end its life. The handle must not be null, since the closures
// dereference it when they are called, not while the record is built.
persistence_service Sqlite_persistence::service(std::shared_ptr<Sqlite_persistence> handle) {
  auto h = std::move(handle);
  // The record is filled by position, so the closures must stand in the order in which
  // persistence_service declares its fields. Several have the same shape (load_workflow_state,
  // load_pending_approval and delete_pending_approval take just a run id), so check the order by
  // hand when adding or moving one.
  return persistence_service{
      [h](const auto& scope, const auto& envelopes) { return h->save_events(scope, envelopes); },
      [h](const auto& task_id) { return h->load_events(task_id); },
      [h](const auto& scope, const auto& session_id) { return h->load_events_by_session(scope, session_id); },
      [h](const auto& scope, std::int64_t limit) { return h->load_sessions(scope, limit); },
      [h](const auto& state) { return h->save_task_state(state); },
      [h](const auto& task_id) { return h->load_task_state(task_id); },
      [h](const auto& run_id, const auto& status, const auto& checkpoint, lock_wait wait, const auto* definition) {
        // A null definition is passed on as it is and means that the row keeps the digest it
        // already names.
        return h->save_workflow_state(run_id, status, checkpoint, wait, definition);
      },
      [h](const auto& run_id) { return h->load_workflow_state(run_id); },
      [h] { return h->load_all_suspended_workflows(); },
      [h](const definition_write& definition, lock_wait wait) { return h->save_workflow_def(definition, wait); },
      [h] { return h->load_all_workflow_defs(); },
      [h](const auto& scope, const auto& session_id, const auto& conversation) {
        return h->save_conversation(scope, session_id, conversation);
      },
      [h](const auto& session_id) { return h->load_conversation(session_id); },
      [h](const auto& scope) { return h->load_most_recent_conversation(scope); },
      [h](const auto& run_id, const auto& agent_id, const auto& payload, double expires_at) {
        return h->save_pending_approval(run_id, agent_id, payload, expires_at);
      },
      [h](const auto& run_id) { return h->load_pending_approval(run_id); },
      [h](const auto& run_id) { return h->delete_pending_approval(run_id); },
      [h] { h->close(); },
      [h](const auto& run_id, std::int64_t suspension, const auto& status) {
        // True is also the answer for a run that has no stored row, so it does not prove that a
        // row was changed.
        return h->claim_suspended_workflow(run_id, suspension, status);
      },
      [h](const auto& run_id, std::int64_t suspension) { return h->is_workflow_suspended(run_id, suspension); },
      [h](const auto& workflow_id) { return h->has_suspended_workflow_runs(workflow_id); },
      [h](const auto& run_id, const auto& status, std::string_view checkpoint_text, lock_wait wait,
          const auto* definition) { return h->save_workflow_state_text(run_id, status, checkpoint_text, wait, definition); },
      [h](const auto& run_id, std::int64_t suspension, const auto& checkpoint, lock_wait wait,
          const auto* definition) { return h->save_suspended_workflow(run_id, suspension, checkpoint, wait, definition); },
      [h] { return h->load_suspended_workflow_runs(); },
      [h](lock_wait wait) { return h->release_abandoned_claims(wait); },
      [h] { h->begin_close(); },
      [h](const auto& workflow_id) { return h->load_workflow_def_text(workflow_id); },
      [h](const auto& digest, lock_wait wait) { return h->load_definition_text(digest, wait); },
  };
}

}  // namespace vey
