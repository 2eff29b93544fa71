#include "core/engine/cancellation.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vey::Cancellation {

struct token::State {
  explicit State(Scope& s) : scope(s) {}
  Scope& scope;
  std::atomic<bool> cancelled{false};
  // Wakes with_timeout watchdogs; the flag is stored under m so that a
  // watchdog between its check and its wait cannot miss the wake-up.
  std::mutex m;
  std::condition_variable_any cv;
};

token::State& state_of(const token& t) noexcept { return *t.s_; }

Scope& token::scope() const noexcept { return s_->scope; }

token create_token(Scope& scope) { return token(std::make_shared<token::State>(scope)); }

bool is_cancelled(const token& t) noexcept { return state_of(t).cancelled.load(std::memory_order_acquire); }

void request_cancel(const token& t) {
  auto& s = state_of(t);
  {
    std::lock_guard l(s.m);
    s.cancelled.store(true, std::memory_order_release);
  }
  s.cv.notify_all();
}

void check_cancel(const token& t) {
  if (is_cancelled(t)) throw Cancelled();
  check_cancelled();
}

Types::handler_result cancellable_handler(const token& t,
                                          const std::function<Types::handler_result(const Json&)>& handler,
                                          const Json& input) {
  if (is_cancelled(t))
    return Types::handler_result::Error{Types::error_category::Timeout{}, "Cancelled", false, {}};
  return handler(input);
}

namespace detail {

std::optional<timeout_error> race_deadline(double seconds, const token& t,
                                           const std::function<void()>& work) {
  const auto deadline = std::chrono::steady_clock::now() + duration_from_seconds(seconds);
  auto& s = state_of(t);
  auto watchdog = [&]() -> std::optional<timeout_error> {
    std::unique_lock l(s.m);
    const bool flagged = s.cv.wait_until(l, current_stop_token(), deadline,
                                         [&] { return s.cancelled.load(std::memory_order_acquire); });
    // Asked to stop: either the worker won (this answer is dropped) or the
    // caller's scope is being cancelled.
    if (current_stop_token().stop_requested()) throw Cancelled();
    return flagged ? timeout_error::Cancelled : timeout_error::Timeout;
  };
  auto worker = [&]() -> std::optional<timeout_error> {
    work();
    return std::nullopt;
  };
  return race(watchdog, worker);
}

}  // namespace detail

}  // namespace vey::Cancellation
