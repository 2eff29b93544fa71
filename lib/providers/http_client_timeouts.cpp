// Timeouts around an action: a timer thread in the action's own scope fails
// that scope when the time is up.
#include <exception>
#include <system_error>
#include <utility>

#include "platform/fiber.hpp"
#include "providers/http_client.hpp"
#include "net/http_timeout.hpp"

namespace vey::Http_client::detail {
namespace {

// Runs action() in a scope with a daemon running timer(); when the timer
// returns, its answer is the failure text and the scope is cancelled. The
// timer throws Cancelled when the action has finished first.
std::expected<void, Http_failure> run_timed(const std::function<std::string()>& timer,
                                            const std::function<void()>& action) {
  const std::stop_token caller = current_stop_token();
  // Written by the timer before it fails the scope; read once Scope::run has joined it.
  std::optional<std::string> fired;
  std::optional<std::string> no_timer;
  try {
    Scope::run([&](Scope& scope) {
      try {
        scope.fork_daemon([&] {
          std::string message = timer();
          fired = std::move(message);
          // The recorded failure only carries the cancellation out of the
          // scope; `fired` says why.
          scope.fail(std::make_exception_ptr(Cancelled()));
        });
      } catch (const std::system_error& e) {
        no_timer = e.what();
        return;
      }
      action();
    });
  } catch (const Cancelled&) {
    if (!fired || caller.stop_requested()) throw;
    return std::unexpected(Http_failure{Http_failure::Kind::Timed_out, 0, std::move(*fired)});
  }
  if (no_timer) {
    return std::unexpected(Http_failure{Http_failure::Kind::Failure, 0, "cannot start the timer: " + *no_timer});
  }
  return {};
}

}  // namespace

std::expected<void, Http_failure> run_with_timeout(std::optional<double> seconds,
                                                   const std::function<void()>& action) {
  if (!clock_installed()) {
    action();
    return {};
  }
  const double window = seconds.value_or(request_timeout());
  auto timer = [window, seconds] {
    sleep_for(current_stop_token(), duration_from_seconds(window));
    return Http_timeout::timed_out_message(seconds.value_or(request_timeout()));
  };
  return run_timed(timer, action);
}

std::expected<void, Http_failure> run_with_idle_timeout(const std::function<void(Activity)>& action) {
  if (!clock_installed()) {
    action(Activity());
    return {};
  }
  const double window = request_timeout();
  std::atomic<bool> active{false};
  auto timer = [window, &active] {
    // A window with activity opens the next one.
    do {
      sleep_for(current_stop_token(), duration_from_seconds(window));
    } while (active.exchange(false));
    return idle_timed_out_message(window);
  };
  return run_timed(timer, [&] { action(Activity(active)); });
}

}  // namespace vey::Http_client::detail
