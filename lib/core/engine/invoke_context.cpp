/*
 * Builds the record of an invocation, looks up the one bound to the calling thread, and settles
 * the status of forked invocations. Lookups share a single key with with_context, so they see what
 * it bound. A forked invocation ends through mark_done or failure_of_exception, while
 * cancel_status may run against either from another thread.
 */
#include "core/engine/invoke_context.hpp"

#include "platform/text.hpp"

namespace vey {

Invoke_context Invoke_context::create(options o) {
  return Invoke_context{
      .session_id = o.session_id.value_or("unknown"),
      .metrics = o.metrics ? std::move(o.metrics) : Metrics::empty(),
      .user_skills = std::move(o.user_skills),
      .tool_call_hooks = std::move(o.tool_call_hooks),
      .steering_queue = o.steering_queue ? std::move(o.steering_queue) : Steering_queue::create(),
      .follow_up_queue = o.follow_up_queue ? std::move(o.follow_up_queue) : Steering_queue::create(),
      .system_prompt_appendix = std::move(o.system_prompt_appendix),
  };
}

Invoke_context Invoke_context::create() { return create(options{}); }

Fiber_local<std::shared_ptr<const Invoke_context>>& Invoke_context::binding() {
  static Fiber_local<std::shared_ptr<const Invoke_context>> key;
  return key;
}

std::shared_ptr<const Invoke_context> Invoke_context::get_current() {
  return binding().get().value_or(nullptr);
}

Result<std::shared_ptr<const Invoke_context>> Invoke_context::get_current_exn() {
  if (auto c = get_current()) return c;
  return std::unexpected(Types::error_category::Internal{
      "Invoke_context.get_current_exn: no invoke_context bound to this fiber"});
}

std::string Invoke_context::appendix_text() {
  auto c = get_current();
  if (!c || !c->system_prompt_appendix) return "";
  return "\n\n" + *c->system_prompt_appendix;
}

namespace detail {

void mark_done(std::atomic<invoke_status>& status) noexcept {
  auto expected = invoke_status::Running;
  // If a cancel got in while f was still finishing, the exchange fails and the status stays
  // Cancelled, though the promise still delivers f's result.
  status.compare_exchange_strong(expected, invoke_status::Done, std::memory_order_acq_rel);
}

invoke_failure failure_of_exception(std::exception_ptr e, std::atomic<invoke_status>& status) {
  try {
    std::rethrow_exception(e);
  } catch (const Cancelled&) {
    // Stored before the failure is returned, so the status is settled by the time the promise is.
    status.store(invoke_status::Cancelled, std::memory_order_release);
    return {Types::error_category::Timeout{}, {}};
  } catch (const Stream_cancelled&) {
    status.store(invoke_status::Cancelled, std::memory_order_release);
    throw;
  } catch (...) {
    status.store(invoke_status::Failed, std::memory_order_release);
    return {Types::error_category::Internal{Text::current_exception_text()}, {}};
  }
}

void cancel_status(std::atomic<invoke_status>& status) noexcept {
  auto seen = status.load(std::memory_order_acquire);
  // A failed exchange reloads seen, so a Done that arrives between the load and the exchange ends
  // the loop and is kept. Failed is overwritten.
  while (seen != invoke_status::Done &&
         !status.compare_exchange_weak(seen, invoke_status::Cancelled, std::memory_order_acq_rel)) {
  }
}

}  // namespace detail

}  // namespace vey
