/*
 * Wraps a tool handler so that its calls take a shared lock, which the returned closure keeps
 * alive.
 */
#include "core/engine/host_callback_lock.hpp"

#include <utility>

namespace vey {

tool_handler Host_callback_lock::guard(std::shared_ptr<Host_callback_lock> lock, tool_handler handler) {
  return [lock = std::move(lock), handler = std::move(handler)](const Json& input, const Cancellation::token& token) {
    return lock->run([&] { return handler(input, token); });
  };
}

}  // namespace vey
