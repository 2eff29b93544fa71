// The C side of streaming: stream handles for runs started in the background
// and the process-wide callback of the blocking stream.
//
// A stream handle is shared between the host and the run: the host's share is
// released by vey_stream_free, the run's by the end of its work function
// (stream_run). The handle is destroyed when both are gone, so the host may
// free it at any time without the run writing into freed memory.
//
// Threads: the handle's queue and final text are guarded by its own mutex,
// taken by the worker (chunk, finish) and by host threads (poll, take final);
// its state is atomic. None of these functions takes the interface lock.
//
// A handle belongs to the process that made it: in a child made by fork(),
// whose copy of the handle no run writes to (and whose copy of its mutex a
// vanished thread may hold), the exported functions answer without its mutex
// as for a run that no worker took.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vey_capi.h"

namespace vey::Vey_capi {

enum stream_state : int {
  STREAM_RUNNING = 0,
  STREAM_CANCELLING = 1,
  STREAM_DONE = 2,
  STREAM_FAILED = 3,
};

// A new handle in STREAM_RUNNING for a run on runtime `runtime_id`, with the
// host's share only. Null when memory is short.
vey_stream* stream_create(int runtime_id) noexcept;

// The run's share of a handle. Move-only; the work function of the run keeps
// it. When it goes away without the handle having been finished (the run was
// never run, or ended without finishing it), it finishes the handle in
// STREAM_FAILED with the no-response reply; then it releases its share.
class stream_run {
 public:
  // Takes a share of `handle` (not null).
  explicit stream_run(vey_stream* handle) noexcept;
  stream_run(stream_run&& other) noexcept;
  stream_run& operator=(stream_run&&) = delete;
  ~stream_run();

  vey_stream* handle() const noexcept { return handle_; }

 private:
  vey_stream* handle_;
};

// Worker side. Appends a copy of `text` to the handle's queue and wakes a
// waiting poll; when no memory is left for the copy the chunk is dropped. A
// null handle is ignored.
void dispatch_chunk_to_c_with_handle(vey_stream* handle, std::string_view text);

// Worker side. Records the end of the run: STREAM_FAILED when `error`, else
// STREAM_DONE; the final text, when given, replaces an earlier one. Wakes
// every waiting poll. A null handle is ignored.
void stream_finish_to_c(vey_stream* handle, std::optional<std::string_view> final_text, bool error);

// The handle's state; STREAM_RUNNING for a null handle.
int stream_cancel_state(const vey_stream* handle) noexcept;

// ---------------------------------------------------------------------------
// The blocking stream

// The chunk callback of a blocking stream.
using host_chunk_callback = vey_chunk_callback;

// Installs the callback of the blocking stream that the calling host thread
// runs under the interface lock, and clears the host's stop request; on
// destruction the callback and user data are cleared again.
class blocking_stream {
 public:
  blocking_stream(host_chunk_callback callback, void* user_data) noexcept;
  ~blocking_stream();
  blocking_stream(const blocking_stream&) = delete;
  blocking_stream& operator=(const blocking_stream&) = delete;
};

// Worker side: calls the installed callback with (text, user data); nothing
// when none is installed. `text` is valid only during the call.
void dispatch_chunk_to_c(const std::string& text);

// Whether the host asked the blocking stream to stop (vey_cancel_stream).
bool stream_cancel_requested() noexcept;

}  // namespace vey::Vey_capi
