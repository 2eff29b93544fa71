/* vey: the C interface of the agent runtime library (vey_capi.so).
 *
 * Conventions:
 * 1. Strings. Text arguments are NUL-terminated byte strings, most of them
 *    JSON; the library copies them and keeps no pointer after the call. Every
 *    `char *` a function returns (replies, chunk texts of vey_stream_poll, the
 *    final text of vey_stream_take_final) belongs to the caller and is
 *    released with vey_result_free, never with free(). The finished marker
 *    VEY_STREAM_FINISHED is no string and is never released.
 * 2. Handles. vey_runtime and vey_stream are opaque; only pointers the
 *    library handed out may be passed back. A stream handle is released with
 *    vey_stream_free, and only then.
 * 3. The interface lock. One process-wide lock serialises the calls: every
 *    function takes it from the moment its arguments are copied until its
 *    result is copied out, except vey_store_python_handler, vey_cancel_stream
 *    and the stream-handle functions vey_stream_poll, vey_stream_cancel,
 *    vey_stream_take_final and vey_stream_free, which take none.
 *    vey_result_free takes it too (not for a NULL pointer). A call that waits
 *    for a runtime keeps holding the lock, so another thread's call, even a
 *    vey_result_free, waits for it.
 * 4. Callbacks. Host handlers (tool handlers and approval callbacks, stored
 *    with vey_store_python_handler) and stream-chunk callbacks are called on
 *    the worker thread of the runtime that runs the request, never on the
 *    thread that made it; the callbacks of one runtime are called one at a
 *    time. A text passed to a callback is valid only during the call. The
 *    text a host handler returns stays the host's: it must stay valid after
 *    the handler returns until the library has copied it (keep it until that
 *    handler's next call).
 * 5. A callback must not call a function that takes the interface lock
 *    (convention 3): while it runs, the host thread that made the request is
 *    waiting inside the library holding the lock, so such a call waits for
 *    ever. The functions that take no lock are safe to call from a callback.
 * 6. Failures. Nothing leaves the library as an exception or a signal of its
 *    own making: a JSON reply carries {"error": "..."}, a text function that
 *    fails unexpectedly answers NULL, an integer function a negative code.
 * 7. Start. The first call of vey_version, vey_set_request_timeout or
 *    vey_set_vec_extension_path in a process starts the library's internal
 *    state, once; nothing stops it. The other functions need no start.
 */
#ifndef VEY_CAPI_H
#define VEY_CAPI_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VEY_CAPI_BUILD) && defined(__GNUC__)
#define VEY_EXPORT __attribute__((visibility("default")))
#else
#define VEY_EXPORT
#endif

/* A runtime (one worker thread, its agents and tools). */
typedef struct vey_runtime vey_runtime;

/* A streamed invocation running in the background. */
typedef struct vey_stream vey_stream;

/* A host handler: called with its handler id and a request text (JSON),
 * returns a reply text or NULL (read as the empty reply). See conventions 4
 * and 5. */
typedef const char *(*vey_host_handler)(int handler_id, const char *request);

/* What vey_stream_poll answers once no chunk is left and the run no longer
 * runs. */
#define VEY_STREAM_FINISHED ((char *)1)

/* ---- Process-wide settings ---- */

/* The library's version text. NULL only when no memory is left. */
VEY_EXPORT char *vey_version(void);

/* Sets the time limit of every later model request, in seconds (60 until
 * changed), for all runtimes. Answers 0, or -1 on an unexpected failure. */
VEY_EXPORT int vey_set_request_timeout(double seconds);

/* Makes `path` the file of the SQLite vector extension for all runtimes.
 * Answers 0; -1 when no file exists at `path` (the earlier setting stays),
 * when `path` is NULL or on an unexpected failure. */
VEY_EXPORT int vey_set_vec_extension_path(const char *path);

/* Stores `handler` in slot `index` (0 to 255) of the process-wide host handler
 * table, shared by all runtimes; NULL empties the slot. Any other index is
 * ignored. Takes no lock: may be called from any thread at any time. */
VEY_EXPORT void vey_store_python_handler(int index, vey_host_handler handler);

/* Releases a text the library returned. NULL: nothing happens. */
VEY_EXPORT void vey_result_free(char *text);

/* ---- Observation ---- */

/* A subscription id: the next value of the counter that also numbers
 * runtimes (so later runtime ids skip it). Subscribes nothing. */
VEY_EXPORT int vey_event_subscribe(vey_runtime *runtime);

/* ---- Streaming ---- */

/* Asks the running blocking stream to stop at its next chunk. Takes no lock;
 * has no effect on stream handles, nor on a blocking stream started later. */
VEY_EXPORT void vey_cancel_stream(void);

/* The next chunk text of the stream (the caller's, see convention 1), waiting
 * up to `timeout_ms` milliseconds for one (0 or less: look once). Answers NULL
 * when the wait ends without a chunk or the handle is NULL, and
 * VEY_STREAM_FINISHED once the queue is empty and the run no longer runs (on
 * every later call too). Takes the handle's own lock, not the interface lock. */
VEY_EXPORT char *vey_stream_poll(vey_stream *stream, int timeout_ms);

/* Asks the stream's run to stop at its next chunk; from then on
 * vey_stream_poll answers VEY_STREAM_FINISHED once the queued chunks are
 * taken, although the run may still end later. Does not wake a waiting poll.
 * NULL is ignored. Takes no lock. */
VEY_EXPORT void vey_stream_cancel(vey_stream *stream);

/* The run's final reply (the caller's), once: NULL before the run has ended,
 * after the text was taken, or for a NULL handle. A host that cancelled a
 * stream learns that its run has ended when this answers a text. */
VEY_EXPORT char *vey_stream_take_final(vey_stream *stream);

/* Releases the handle with every chunk not polled and the final text not
 * taken. Safe at any time, also while the run still writes: the run keeps
 * what it needs until it ends. The handle must not be used afterwards. NULL
 * is ignored. Takes no lock. */
VEY_EXPORT void vey_stream_free(vey_stream *stream);

#ifdef __cplusplus
}
#endif

#endif /* VEY_CAPI_H */
