// Cancellation tokens: the cooperative stop signal of one run, checked at the
// run's own check points, and a deadline race for tool handlers.
//
// A token is a shared handle: copies refer to one flag. Every function here
// may be called from any thread; the flag is set with release ordering and
// read with acquiring loads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/types/tools.hpp"
#include "platform/fiber.hpp"

namespace vey::Cancellation {

class token {
 public:
  // The scope the token's creator gave: threads that work for the token (the
  // parallel tool calls of a run) are forked there. Valid while that scope's
  // run lasts; a token must not be used for forking after it.
  Scope& scope() const noexcept;

  struct State;

 private:
  friend token create_token(Scope& scope);
  explicit token(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend State& state_of(const token& t) noexcept;

  std::shared_ptr<State> s_;
};

// A fresh, unflagged token working in `scope`. Give a run a scope of its own
// (a child of the runtime's) so that its failures never stop the runtime's
// daemons.
token create_token(Scope& scope);

bool is_cancelled(const token& t) noexcept;

// Flags the token for good and wakes every with_timeout waiting on it.
// Idempotent.
void request_cancel(const token& t);

// The check point of long loops: throws Cancelled when the token is flagged
// or when the calling thread's scope has been asked to stop; returns
// otherwise.
void check_cancel(const token& t);

// Why with_timeout ended without f's value.
enum class timeout_error { Timeout, Cancelled };

namespace detail {
// Runs work() on a new thread (which inherits the Fiber_local bindings)
// against a watchdog on the calling thread that waits on a timed condition
// until the deadline or until the token is flagged. When work ends first:
// nullopt, or work's exception rethrown. When the watchdog wins: work is
// asked to stop (its current_stop_token() stops) and waited for, and the
// error is answered. Throws Cancelled when the calling thread's scope is
// asked to stop first.
std::optional<timeout_error> race_deadline(double seconds, const token& t,
                                           const std::function<void()>& work);
}  // namespace detail

// Runs f(t) under a deadline of `seconds` (NaN and negative mean none left).
// Answers f's value when f ends first, timeout_error::Cancelled when the token
// is flagged first (also when it already was: f is then not called) and
// timeout_error::Timeout when the deadline passes first. Exceptions of f pass
// through. f runs on another thread; a losing f is asked to stop and waited
// for, so one that ignores its stop token delays the answer until it returns.
template <class F, class R = std::invoke_result_t<F&, const token&>>
std::expected<R, timeout_error> with_timeout(double seconds, const token& t, F&& f) {
  if (is_cancelled(t)) return std::unexpected(timeout_error::Cancelled);
  if constexpr (std::is_void_v<R>) {
    if (auto lost = detail::race_deadline(seconds, t, [&] { f(t); })) return std::unexpected(*lost);
    return {};
  } else {
    std::optional<R> value;
    if (auto lost = detail::race_deadline(seconds, t, [&] { value.emplace(f(t)); }))
      return std::unexpected(*lost);
    return std::move(*value);
  }
}

// Error {Timeout, "Cancelled", not retryable, no metadata} when the token is
// flagged, else handler(input).
Types::handler_result cancellable_handler(const token& t,
                                          const std::function<Types::handler_result(const Json&)>& handler,
                                          const Json& input);

}  // namespace vey::Cancellation
