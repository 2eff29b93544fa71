// The lock that makes the host callbacks of one runtime run one at a time, as
// a host would see them on a single worker thread.
//
// The runtime owns one per runtime and hands it to every agent run
// (run_options::host_lock) and to the tool handlers it builds over host
// functions (guard). Thread-safe; not re-entrant: a callback running under
// the lock must not take it again.
#pragma once

#include <memory>
#include <type_traits>

#include "core/engine/tool_registry.hpp"
#include "platform/fiber.hpp"

namespace vey {

class Host_callback_lock {
 public:
  Host_callback_lock() = default;
  Host_callback_lock(const Host_callback_lock&) = delete;
  Host_callback_lock& operator=(const Host_callback_lock&) = delete;

  static std::shared_ptr<Host_callback_lock> create() { return std::make_shared<Host_callback_lock>(); }

  // Runs f() holding the lock, waiting while another callback holds it
  // (Cancelled when the calling thread's stop token asks to stop meanwhile;
  // f has then not run). What f throws passes on and releases the lock.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F&> {
    return m_.with_read(f);
  }

  // `handler` called under `lock`. A handler left behind at its tool's time
  // limit keeps the lock until it returns, so later host callbacks wait for
  // it.
  static tool_handler guard(std::shared_ptr<Host_callback_lock> lock, tool_handler handler);

 private:
  Fiber_mutex m_;  // held for the length of one callback; never poisoned
};

}  // namespace vey
