// Metrics, the record of model calls, and health.
#include "runtime/runtime.hpp"
#include "runtime/runtime_workflows.hpp"
#include "core/types/ids.hpp"
#include "platform/clock.hpp"

namespace vey::Runtime {

namespace {

// The bound invocation's counters when a run is going on, else the runtime's.
Metrics& current_metrics(t& rt) {
  if (auto context = Invoke_context::get_current(); context && context->metrics) return *context->metrics;
  return *rt.metrics;
}

// Each call replaces the previous record, so only the latest outcome is kept, while the counter
// rises for successes and errors alike.
void record_llm_call(t& rt, Types::llm_call_status status) {
  rt.last_llm_call.set(llm_call_record{.at = Clock::now(), .status = std::move(status)});
  current_metrics(rt).incr_llm();
}

}  // namespace

std::string string_of_error_category(const Types::error_category& error) { return error_text(error); }

void record_llm_success(t& rt) { record_llm_call(rt, Types::llm_call_status::Success{}); }

void record_llm_error(t& rt, const Types::error_category& error) {
  record_llm_call(rt, Types::llm_call_status::Error{error});
}

void record_tool_invocation(t& rt) { current_metrics(rt).incr_tool_invocations(); }
// Task counts go straight to the runtime's metrics, even while an invocation with its own counters
// is bound, unlike tool invocations.
void record_task_completed(t& rt) { rt.metrics->incr_task_completed(); }
void record_task_failed(t& rt) { rt.metrics->incr_task_failed(); }

void publish_event(t& rt, const Types::event& event) { rt.publish(event); }

Types::health_status health(t& rt) {
  bool persistence_ok = false;
  try {
    // Probes persistence with a freshly made id; what counts is that the load succeeded, not what
    // it found.
    persistence_ok = rt.services.persistence.load_task_state(Types::Task_id::create()).has_value();
  } catch (const Control_exception&) {
    // Must be caught ahead of the catch-all, which would otherwise turn it into a failed probe and
    // stop it from reaching the caller.
    throw;
  } catch (...) {
    persistence_ok = false;
  }
  // A working read is not enough: one write kept for retry or dropped also makes this false.
  persistence_ok = persistence_ok && !writes_kept(rt) && !writes_dropped(rt);
  // Read once, so that the time and the status reported belong to the same call.
  auto last = rt.last_llm_call.get();
  return Types::health_status{
      .runtime_alive = !rt.closed.load(),
      .last_llm_call_at = last.at,
      .last_llm_call_status = std::move(last.status),
      .persistence_ok = persistence_ok,
  };
}

std::vector<std::pair<std::string, std::int64_t>> metrics_snapshot(t& rt) { return rt.metrics->snapshot(); }

}  // namespace vey::Runtime
