// The exported lifecycle, settings and observation functions, and the C
// surface's shared internals.
#include "ffi/vey_capi_surface.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_vec.hpp"
#include "platform/forks.hpp"
#include "providers/http_client.hpp"

namespace vey::Vey_capi {

namespace {

// Each process has its own: in a child made by fork() the parent's may stay
// held for ever by a thread that does not exist there.
Forks::Per_process<std::mutex> g_interface_lock;
// Set after init_module has returned, and read without the interface lock by started().
std::atomic<bool> g_runtime_started{false};
std::array<std::atomic<vey_host_handler>, 256> g_python_handler_table{};

}  // namespace

std::mutex& interface_lock() { return g_interface_lock.get(); }

// The test and the store are separate steps, so it is the caller's lock that keeps two threads
// from both running init_module. The release store lets a thread that reads true also see what
// init_module built.
void ensure_started() {
  if (g_runtime_started.load(std::memory_order_acquire)) return;
  init_module();
  g_runtime_started.store(true, std::memory_order_release);
}

bool started() noexcept { return g_runtime_started.load(std::memory_order_acquire); }

int runtime_id(const vey_runtime* handle) noexcept { return handle ? handle->id : 0; }

bool made_elsewhere(std::string_view function, int id) {
  // The id 0 of a null handle is not inherited, so null handles pass on to the normal path.
  if (!inherited_runtime(id)) return false;
  fd_log(fmt::format("[{}] runtime {} belongs to the process this one was forked from: no worker answers here",
                     function, id));
  return true;
}

vey_runtime* make_runtime_handle(int id) noexcept {
  auto* handle = new (std::nothrow) vey_runtime{id};
  if (!handle) std::fputs("V-E-Y FFI: malloc failed for runtime handle\n", stderr);
  return handle;
}

void free_runtime_handle(vey_runtime* handle) noexcept { delete handle; }

char* c_text(std::string_view text) noexcept {
  // Allocated with malloc because vey_result_free releases it with std::free. The extra byte is
  // for the terminator, which a string_view need not have.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::optional<std::string> text_arg(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

void store_python_handler(int index, vey_host_handler handler) noexcept {
  // The conversion turns negative numbers into large ones, -1 into 4294967295, so the single
  // comparison below rejects them along with those above 255.
  auto slot = static_cast<std::uint32_t>(index);
  if (slot < g_python_handler_table.size()) g_python_handler_table[slot].store(handler, std::memory_order_release);
}

std::string invoke_python_handler(int handler_id, const std::string& request) {
  auto slot = static_cast<std::uint32_t>(handler_id);
  if (slot >= g_python_handler_table.size()) return {};
  // Loaded once into a local: the null test and the call then use the same pointer even if the
  // slot is replaced in between.
  vey_host_handler handler = g_python_handler_table[slot].load(std::memory_order_acquire);
  if (!handler) return {};
  const char* reply = handler(handler_id, request.c_str());
  return reply ? std::string(reply) : std::string();
}

}  // namespace vey::Vey_capi

using namespace vey::Vey_capi;

extern "C" {

vey_runtime* vey_init(const char* config_json) {
  if (!config_json) return nullptr;
  return c_entry<vey_runtime*>("vey_init", nullptr, [&]() -> vey_runtime* {
    std::string config(config_json);
    return locked_started([&]() -> vey_runtime* {
      // do_init has traced why a start was refused.
      auto id = do_init(config);
      if (!id) return nullptr;
      vey_runtime* handle = make_runtime_handle(*id);
      // Without a handle nobody could stop the runtime.
      if (!handle) (void)do_shutdown(*id);
      // Null stands both for a refused start and for a handle that could not be allocated.
      return handle;
    });
  });
}

void vey_shutdown(vey_runtime* runtime) {
  if (!runtime) return;
  c_entry("vey_shutdown", [&] {
    int id = runtime_id(runtime);
    // The parent's runtime, its database and claims stay as they are: only
    // this process's copy of the handle goes.
    if (made_elsewhere("vey_shutdown", id)) return;
    locked([&] { (void)do_shutdown(id); });
  });
  // Outside the guarded body, so the handle also goes when that body returned early for an
  // inherited runtime or raised. The host must not use the pointer again.
  free_runtime_handle(runtime);
}

// The host owns the returned copy; null means that memory was short or that something was raised.
char* vey_version(void) {
  return c_entry<char*>("vey_version", nullptr, [] { return locked_started([] { return c_text(do_version()); }); });
}

int vey_set_request_timeout(double seconds) {
  return c_entry("vey_set_request_timeout", -1, [&] {
    return locked_started([&] {
      vey::Http_client::set_request_timeout(seconds);
      return 0;
    });
  });
}

// -1 covers a null path, a path without a file and a raised exception alike; in the first two
// cases the earlier override stays.
int vey_set_vec_extension_path(const char* path) {
  if (!path) return -1;
  return c_entry("vey_set_vec_extension_path", -1, [&] {
    std::string copy(path);
    return locked_started([&] { return set_vec_extension_path_override(copy); });
  });
}

// Takes no lock and does not start the module, so handlers can be stored before vey_init.
void vey_store_python_handler(int index, vey_host_handler handler) { store_python_handler(index, handler); }

// Takes the non-recursive interface lock, so it must not be called where that lock is held. From
// the chunk callback of a blocking stream it would wait for the very host thread that is waiting
// for the stream.
void vey_result_free(char* text) {
  if (!text) return;
  c_entry("vey_result_free", [&] { locked([&] { std::free(text); }); });
}

// A null handle gives id 0 and still gets a number, because do_event_subscribe ignores the runtime
// id. No start is needed, as the id counter is ready from load time.
int vey_event_subscribe(vey_runtime* runtime) {
  return c_entry("vey_event_subscribe", -1, [&] {
    int id = runtime_id(runtime);
    return locked([&] { return do_event_subscribe(id); });
  });
}

}  // extern "C"
