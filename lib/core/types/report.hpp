// Reports: one line of the state database's overview of its sessions, and
// the runtime's answer to a health query. Plain immutable values; the
// converters are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/types/error.hpp"
#include "core/types/form.hpp"

namespace vey::Types {

// A session among the stored events: how many, and the timestamps (seconds
// since the epoch) of its earliest and latest.
#define VEY_FIELDS_session_summary(F) \
  F(std::string, session_id)          \
  F(std::int64_t, event_count)        \
  F(double, first_event_at)           \
  F(double, last_event_at)
VEY_RECORD(session_summary)
VEY_CONVERTERS(session_summary)

// The outcome of the last model call.
#define VEY_CTORS_llm_call_status(C0, C, R, F) \
  C0(Never_called)                             \
  C0(Success)                                  \
  C(Error, F(error_category, error))
VEY_VARIANT(llm_call_status)
VEY_FORM_LINK(llm_call_status)

// The runtime's health. `last_llm_call_at` (seconds since the epoch) and
// `last_llm_call_status` change together; absent and Never_called until the
// first model call ends.
#define VEY_FIELDS_health_status(F)              \
  F(bool, runtime_alive)                         \
  F(std::optional<double>, last_llm_call_at)     \
  F(llm_call_status, last_llm_call_status)       \
  F(bool, persistence_ok)
VEY_RECORD(health_status)
// The module's own: the foreign-call interface writes its health reply by a
// template of its own, not with these.
VEY_CONVERTERS(health_status)

}  // namespace vey::Types
