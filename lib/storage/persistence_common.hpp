// How a stored event is indexed: by the task (or run, or step) it concerns
// and by the session it was published in.
#pragma once

#include <string>

#include "core/types/event.hpp"

namespace vey::Persistence_common {

// The event's task id for task, model, tool and shell events, hand-offs,
// structured outputs, truncations and continuations; the run id for workflow
// start, completion and failure; the step id for a completed step; "" for
// every other kind.
std::string extract_task_id(const Types::event& event);

// The session id of the envelope's metadata.
const std::string& extract_session_id(const Types::event_envelope& envelope);

}  // namespace vey::Persistence_common
