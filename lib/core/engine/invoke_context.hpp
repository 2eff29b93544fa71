// The record of one invocation, bound to the running thread and inherited by
// the threads it forks (parallel tool calls, forked invocations), and the
// handles of invocations forked onto threads of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/cancellation.hpp"
#include "core/engine/hook.hpp"
#include "core/engine/metrics.hpp"
#include "core/engine/steering_queue.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "platform/fiber.hpp"

namespace vey {

// Immutable once built and shared by pointer; its metrics and queues are
// shared handles that any thread may use.
struct Invoke_context {
  // Scope of the memories the memory tools recall and store.
  std::string session_id;
  // Where model calls and tool invocations are counted while bound.
  std::shared_ptr<Metrics> metrics;
  std::vector<std::string> user_skills;
  std::vector<Hook::tool_call_hook> tool_call_hooks;
  std::shared_ptr<Steering_queue> steering_queue;
  std::shared_ptr<Steering_queue> follow_up_queue;
  // Added at the end of every system prompt the engine builds.
  std::optional<std::string> system_prompt_appendix;

  // The conversation-metadata key under which a conversation remembers the
  // appendix text it was built with.
  static constexpr const char* appendix_key = "_vey_system_prompt_appendix";

  // Arguments of create; an unset one takes the default named beside it.
  struct options {
    std::optional<std::string> session_id{};              // "unknown"
    std::shared_ptr<Metrics> metrics{};                   // fresh counters
    std::vector<std::string> user_skills{};               // none
    std::vector<Hook::tool_call_hook> tool_call_hooks{};  // none
    std::shared_ptr<Steering_queue> steering_queue{};     // fresh, capacity 100
    std::shared_ptr<Steering_queue> follow_up_queue{};    // fresh, capacity 100
    std::optional<std::string> system_prompt_appendix{};  // absent
  };
  static Invoke_context create(options o);
  static Invoke_context create();

  // Runs f() with `context` bound to the calling thread and to every thread
  // forked from inside f; the binding ends when f returns or throws.
  template <class F>
  static auto with_context(Invoke_context context, F&& f) -> std::invoke_result_t<F&> {
    return binding().with_binding(std::make_shared<const Invoke_context>(std::move(context)), f);
  }
  // The context bound to the calling thread, or null.
  static std::shared_ptr<const Invoke_context> get_current();
  // The bound context, or Internal "Invoke_context.get_current_exn: no
  // invoke_context bound to this fiber".
  static Result<std::shared_ptr<const Invoke_context>> get_current_exn();
  // "\n\n" followed by the appendix when a context is bound and has one;
  // otherwise "".
  static std::string appendix_text();

 private:
  static Fiber_local<std::shared_ptr<const Invoke_context>>& binding();
};

// ---------------------------------------------------------------------------
// Forked invocations

// How a forked invocation fails: the error with the conversation reached.
struct invoke_failure {
  Types::error_category error;
  Types::conversation conversation;
  bool operator==(const invoke_failure&) const = default;
};

template <class T>
using invoke_result = std::expected<T, invoke_failure>;

// Running -> Done | Cancelled | Failed, and Running/Failed -> Cancelled
// through invoke_handle_cancel.
enum class invoke_status : std::uint8_t { Running, Done, Cancelled, Failed };

// A forked invocation. Copies share the promise, the token and the status;
// every member may be used from any thread.
template <class T>
struct invoke_handle {
  Promise<invoke_result<T>> promise;
  Cancellation::token token;
  std::shared_ptr<std::atomic<invoke_status>> status;
};

namespace detail {
// Sets `status` from Running to Done unless it changed meanwhile.
void mark_done(std::atomic<invoke_status>& status) noexcept;
// The failure answered for an invocation that threw: Cancelled gives
// (Timeout, empty conversation) and the status Cancelled; any other
// exception (Internal with its text, empty conversation) and Failed.
// Stream_cancelled is rethrown (status Cancelled): it rejects the promise.
invoke_failure failure_of_exception(std::exception_ptr e, std::atomic<invoke_status>& status);
}  // namespace detail

// Starts f() on a thread of `scope` (fork_promise: its failure settles the
// promise and never fails the scope) and answers at once. Give it a per-run
// scope, not the runtime's root scope. f returns an invoke_result<T>; the
// thread inherits the caller's Invoke_context binding. f is expected to check
// `token` at its check points (the agent loop does before each model call).
template <class F, class R = std::invoke_result_t<std::decay_t<F>&>>
invoke_handle<typename R::value_type> fork_invoke(Scope& scope, Cancellation::token token, F&& f) {
  using T = typename R::value_type;
  static_assert(std::is_same_v<R, invoke_result<T>>, "fork_invoke: f must return an invoke_result");
  auto status = std::make_shared<std::atomic<invoke_status>>(invoke_status::Running);
  auto promise = fork_promise(scope, [status, f = std::forward<F>(f)]() mutable -> R {
    try {
      R r = f();
      detail::mark_done(*status);
      return r;
    } catch (...) {
      // Absorbs Cancelled by design (the invocation answers a Timeout);
      // Stream_cancelled is rethrown inside.
      return std::unexpected(detail::failure_of_exception(std::current_exception(), *status));
    }
  });
  return invoke_handle<T>{std::move(promise), std::move(token), std::move(status)};
}

// The invocation's result, waiting for it (Cancelled when the calling
// thread's scope is asked to stop meanwhile); rethrows a rejected promise.
template <class T>
invoke_result<T> invoke_handle_await(const invoke_handle<T>& h) {
  return h.promise.await();
}

template <class T>
invoke_status invoke_handle_status(const invoke_handle<T>& h) noexcept {
  return h.status->load(std::memory_order_acquire);
}

template <class T>
const Cancellation::token& invoke_handle_token(const invoke_handle<T>& h) noexcept {
  return h.token;
}

namespace detail {
void cancel_status(std::atomic<invoke_status>& status) noexcept;
}

// Flags the handle's token; a handle not yet Done becomes Cancelled. The
// invocation itself stops only where it checks the token.
template <class T>
void invoke_handle_cancel(const invoke_handle<T>& h) {
  Cancellation::request_cancel(h.token);
  detail::cancel_status(*h.status);
}

}  // namespace vey
