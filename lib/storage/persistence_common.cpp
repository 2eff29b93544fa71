#include "storage/persistence_common.hpp"

#include <variant>

namespace vey::Persistence_common {

std::string extract_task_id(const Types::event& event) {
  // Exactly the kinds that index by task carry a `task_id` field, and the
  // workflow kinds that index by run or step carry those fields.
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (requires { e.task_id; }) {
          return Types::Task_id::to_string(e.task_id);
        } else if constexpr (requires { e.workflow_run_id; }) {
          return Types::Workflow_run_id::to_string(e.workflow_run_id);
        } else if constexpr (requires { e.step_id; }) {
          return e.step_id;
        } else {
          return "";
        }
      },
      static_cast<const Types::event::base&>(event));
}

const std::string& extract_session_id(const Types::event_envelope& envelope) { return envelope.metadata.session_id; }

}  // namespace vey::Persistence_common
