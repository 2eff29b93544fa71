// Internals of the C surface: handles, the interface lock, the one-time start,
// the host handler table, texts handed to the host, and the guard that every
// exported function goes through.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "vey_capi.h"

// A runtime handle: a heap cell holding the runtime id.
struct vey_runtime {
  int id;
};

namespace vey::Vey_capi {

// The process-wide, non-recursive lock that serialises the exported functions
// (see the conventions of vey_capi.h for which take it). A child made by
// fork() has a lock of its own, free whoever held the parent's.
std::mutex& interface_lock();

// Caller holds the interface lock. Creates the process-wide tables and values
// on the first call of the process; later calls do nothing.
void ensure_started();
bool started() noexcept;

// The runtime id a handle holds; 0, which no runtime has, for null.
int runtime_id(const vey_runtime* handle) noexcept;

// Whether runtime `id` was made by the process this one was forked from
// (inherited_runtime), traced with the name of `function` when so. Such a
// runtime has no worker here: the exported functions answer at once, before
// taking any lock, what they answer when a runtime's worker gives no reply,
// and touch nothing of it.
bool made_elsewhere(std::string_view function, int id);

// A new handle holding `id`. Null when memory is short, after writing
// "V-E-Y FFI: malloc failed for runtime handle" to standard error.
vey_runtime* make_runtime_handle(int id) noexcept;
// Releases a handle from make_runtime_handle; null is ignored.
void free_runtime_handle(vey_runtime* handle) noexcept;

// A NUL-terminated heap copy that the host releases with vey_result_free; null
// when memory is short.
char* c_text(std::string_view text) noexcept;
// A copy of a text argument; absent for null.
std::optional<std::string> text_arg(const char* text);

// The host handler table: 256 slots, read and written atomically.
// Slot `index` (read as an unsigned 32-bit number) gets `handler` when it is at
// most 255; any other index is ignored.
void store_python_handler(int index, vey_host_handler handler) noexcept;
// Calls the host handler of slot `handler_id` with (handler_id, request) and
// answers a copy of its reply; the empty text when it answered null, and
// without any call when the id is above 255 or the slot is empty. Runs on the
// caller's thread (a worker), takes no lock; the reply stays the host's.
std::string invoke_python_handler(int handler_id, const std::string& request);

// A reply of a JSON handler: the no-response reply when the worker gave none.
inline std::string or_no_response(std::optional<std::string> reply) {
  return reply ? std::move(*reply) : std::string(no_response_reply);
}

// ---------------------------------------------------------------------------
// The guard

// The body of every exported function: answers f(), or `failure` when f raises
// anything at all (traced with `name`). Nothing leaves it.
template <class R, class F>
R c_entry(std::string_view name, R failure, F&& f) noexcept {
  auto result = capture_all(std::forward<F>(f));
  if (result) return std::move(*result);
  (void)capture_all([&] { fd_log(std::string(name) + ": " + result.error()); });
  return failure;
}

template <class F>
void c_entry(std::string_view name, F&& f) noexcept {
  auto result = capture_all(std::forward<F>(f));
  if (!result) (void)capture_all([&] { fd_log(std::string(name) + ": " + result.error()); });
}

// f() with the interface lock held.
template <class F>
auto locked(F&& f) {
  std::lock_guard lock(interface_lock());
  return f();
}

// f() with the interface lock held and the internal state started.
template <class F>
auto locked_started(F&& f) {
  std::lock_guard lock(interface_lock());
  ensure_started();
  return f();
}

}  // namespace vey::Vey_capi
