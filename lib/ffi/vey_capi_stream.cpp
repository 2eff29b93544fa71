#include "ffi/vey_capi_stream.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "platform/forks.hpp"

namespace {

struct free_text {
  void operator()(char* text) const noexcept { std::free(text); }
};
using owned_text = std::unique_ptr<char, free_text>;

}  // namespace

struct vey_stream {
  explicit vey_stream(int id) : runtime_id(id), generation(vey::Forks::generation()) {}

  const int runtime_id;
  // The fork generation of the process that made the handle: its run writes
  // only there.
  const std::uint64_t generation;
  std::mutex mutex;
  std::condition_variable cond;       // signalled on every chunk and at the finish
  std::deque<owned_text> chunks;      // guarded by mutex
  owned_text final_text;              // guarded by mutex
  bool finished = false;              // guarded by mutex: the run has recorded its end
  std::atomic<int> state{vey::Vey_capi::STREAM_RUNNING};
  std::atomic<int> shares{1};         // the host's, and the run's while it lasts
  std::atomic<bool> final_given_here{false};  // by a process forked from the maker
};

namespace vey::Vey_capi {

namespace {

void release(vey_stream* handle) noexcept {
  if (handle->shares.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

char* const finished_marker = reinterpret_cast<char*>(1);

// Whether the handle was made by the process this one was forked from (traced
// with the name of `function` when so). Its run, and any thread that held its
// mutex, live only there: here it answers as a handle whose run no worker
// took, without its mutex.
bool made_elsewhere(std::string_view function, const vey_stream* handle) {
  if (handle->generation == Forks::generation()) return false;
  fd_log(fmt::format("[{}] the stream of runtime {} belongs to the process this one was forked from", function,
                     handle->runtime_id));
  return true;
}

std::atomic<host_chunk_callback> g_chunk_callback{nullptr};
std::atomic<void*> g_chunk_user_data{nullptr};
std::atomic<int> g_stream_cancel_requested{0};

}  // namespace

vey_stream* stream_create(int runtime_id) noexcept { return new (std::nothrow) vey_stream(runtime_id); }

stream_run::stream_run(vey_stream* handle) noexcept : handle_(handle) {
  handle_->shares.fetch_add(1, std::memory_order_relaxed);
}

stream_run::stream_run(stream_run&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

stream_run::~stream_run() {
  if (!handle_) return;
  bool finished;
  {
    std::lock_guard lock(handle_->mutex);
    finished = handle_->finished;
  }
  if (!finished) stream_finish_to_c(handle_, no_response_reply, true);
  release(handle_);
}

void dispatch_chunk_to_c_with_handle(vey_stream* handle, std::string_view text) {
  if (!handle) return;
  owned_text copy(c_text(text));
  if (!copy) return;
  std::lock_guard lock(handle->mutex);
  handle->chunks.push_back(std::move(copy));
  handle->cond.notify_all();
}

void stream_finish_to_c(vey_stream* handle, std::optional<std::string_view> final_text, bool error) {
  if (!handle) return;
  owned_text copy(final_text ? c_text(*final_text) : nullptr);
  std::lock_guard lock(handle->mutex);
  handle->state.store(error ? STREAM_FAILED : STREAM_DONE, std::memory_order_release);
  if (final_text) handle->final_text = std::move(copy);
  handle->finished = true;
  handle->cond.notify_all();
}

int stream_cancel_state(const vey_stream* handle) noexcept {
  return handle ? handle->state.load(std::memory_order_acquire) : STREAM_RUNNING;
}

blocking_stream::blocking_stream(host_chunk_callback callback, void* user_data) noexcept {
  g_stream_cancel_requested.store(0, std::memory_order_release);
  g_chunk_user_data.store(user_data, std::memory_order_release);
  g_chunk_callback.store(callback, std::memory_order_release);
}

blocking_stream::~blocking_stream() {
  g_chunk_callback.store(nullptr, std::memory_order_release);
  g_chunk_user_data.store(nullptr, std::memory_order_release);
}

void dispatch_chunk_to_c(const std::string& text) {
  host_chunk_callback callback = g_chunk_callback.load(std::memory_order_acquire);
  if (callback) callback(text.c_str(), g_chunk_user_data.load(std::memory_order_acquire));
}

bool stream_cancel_requested() noexcept { return g_stream_cancel_requested.load(std::memory_order_acquire) == 1; }

namespace {

// The next chunk, the finished marker, or null when the deadline passes first.
// A passed deadline (always so without a timeout) returns before the
// condition's wait: a wait that times out at once still leaves the mutex
// marked as contended, so every such poll would cost a wake-up call into the
// kernel.
char* next_chunk(vey_stream* handle, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);
  std::unique_lock lock(handle->mutex);
  for (;;) {
    if (!handle->chunks.empty()) {
      char* text = handle->chunks.front().release();
      handle->chunks.pop_front();
      return text;
    }
    if (handle->state.load(std::memory_order_acquire) != STREAM_RUNNING) return finished_marker;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    if (handle->cond.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
  }
}

}  // namespace

}  // namespace vey::Vey_capi

using namespace vey::Vey_capi;

extern "C" {

void vey_cancel_stream(void) { g_stream_cancel_requested.store(1, std::memory_order_release); }

char* vey_stream_poll(vey_stream* stream, int timeout_ms) {
  if (!stream) return nullptr;
  return c_entry<char*>("vey_stream_poll", nullptr, [&] {
    if (made_elsewhere("vey_stream_poll", stream)) return finished_marker;
    return next_chunk(stream, timeout_ms);
  });
}

void vey_stream_cancel(vey_stream* stream) {
  if (stream) stream->state.store(STREAM_CANCELLING, std::memory_order_release);
}

char* vey_stream_take_final(vey_stream* stream) {
  if (!stream) return nullptr;
  return c_entry<char*>("vey_stream_take_final", nullptr, [&]() -> char* {
    if (made_elsewhere("vey_stream_take_final", stream))
      return stream->final_given_here.exchange(true) ? nullptr : c_text(no_response_reply);
    std::lock_guard lock(stream->mutex);
    return stream->final_text.release();
  });
}

void vey_stream_free(vey_stream* stream) {
  if (!stream) return;
  c_entry("vey_stream_free", [&] {
    // The run's share is held where the run is: this copy stays.
    if (made_elsewhere("vey_stream_free", stream)) return;
    // Nobody can read the result any more: a run still going is stopped.
    int running = STREAM_RUNNING;
    stream->state.compare_exchange_strong(running, STREAM_CANCELLING, std::memory_order_acq_rel);
    release(stream);
  });
}

}  // extern "C"
