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
 *    handler's next call). A handler always returns NULL or such a text: a
 *    Python handler that lets an exception escape into ctypes returns an
 *    undefined pointer, so it catches everything and answers NULL instead.
 * 5. A callback must not call a function that takes the interface lock
 *    (convention 3): while it runs, the host thread that made the request is
 *    waiting inside the library holding the lock, so such a call waits for
 *    ever. The functions that take no lock are safe to call from a callback.
 * 6. Failures. Nothing leaves the library as an exception or a signal of its
 *    own making: a JSON reply carries {"error": "..."}, a text function that
 *    fails unexpectedly answers NULL, an integer function a negative code.
 * 7. Start. The first call of vey_init, vey_version, vey_set_request_timeout
 *    or vey_set_vec_extension_path in a process starts the library's internal
 *    state, once; nothing stops it.
 * 8. Runtimes. A function given a runtime handle that no runtime has (its id
 *    unknown) answers that function's unknown-runtime value, given at its
 *    declaration; a handle must not be used after vey_shutdown released it.
 *    The requests of one runtime run on its worker thread one at a time, in
 *    the order they were made.
 * 9. Replies. JSON replies carry {"status": "ok", ...} or {"error": "..."};
 *    {"error": "internal: no response from worker"} means the runtime's
 *    worker gave no answer (its work failed unexpectedly, or it has ended).
 * 10. Processes. A runtime belongs to the process that made it. In a child
 *    made by fork() its worker thread does not exist: every call through a
 *    handle (or stream handle) of the parent's answers at once, taking no
 *    lock, what it answers when the worker gives no answer (integer
 *    functions -1, vey_add_documents -5; vey_stream_poll the finished marker
 *    and vey_stream_take_final the no-response reply, once;
 *    vey_event_subscribe, which asks no runtime, as ever), and changes
 *    nothing of the parent's runtime: vey_shutdown releases only the child's
 *    copy of the handle, vey_stream_free nothing. The trace (VEY_FFI_DEBUG)
 *    names the cause. The child makes its own runtimes with vey_init; its
 *    interface lock (convention 3) is its own, free whatever the parent's
 *    threads held at the fork.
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

/* The chunk callback of vey_invoke_stream: called with each chunk's JSON
 * text (valid only during the call) and the user data given. */
typedef void (*vey_chunk_callback)(const char *chunk, void *user_data);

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

/* ---- Runtimes ---- */

/* Starts a runtime from its configuration (a JSON object: "persistence"
 * ["Sqlite", path of the state database], "event_bus", "default_quota",
 * "shutdown", "llm_providers" (the first entry serves the runtime),
 * "eval_limits", "parallel_tool_execution"; optional "bash_confirm",
 * "event_retention_seconds", "memory" and "vector_store"). Answers its
 * handle, or NULL when the text is NULL, not a JSON object, or a setting is
 * wrong, the state database cannot be opened or another connection keeps it
 * locked past the busy timeout of 5 s, or the runtime refuses the
 * configuration (the reason goes only to the trace, see VEY_FFI_DEBUG). Holds
 * the interface lock while the runtime starts. */
VEY_EXPORT vey_runtime *vey_init(const char *config_json);

/* Closes the runtime (saving what it holds), waits for its worker thread to
 * end and releases the handle. NULL: nothing happens. The work queued before
 * (background streams) gets the configuration's shutdown.drain_timeout
 * seconds to finish; then the running one is stopped (its stream ends with
 * the cancelled reply), the queued ones are dropped with the cancelled reply,
 * and the running one gets shutdown.cancel_grace_period seconds more. A host
 * handler that never returns still holds the shutdown for ever, and every
 * other call waits on the interface lock meanwhile. */
VEY_EXPORT void vey_shutdown(vey_runtime *runtime);

/* ---- Registration ---- */

/* Registers a tool that answers its input unchanged. Answers 0; -1 unknown
 * runtime or another failure; -2 `parameters_json` is not a JSON object; -3
 * the name is empty; -4 a tool of that name exists. */
VEY_EXPORT int vey_register_tool(vey_runtime *runtime, const char *name, const char *description,
                                 const char *parameters_json);

/* As vey_register_tool, for a tool whose calls go to the host handler in slot
 * `handler_id` (see vey_store_python_handler): it receives the tool input as
 * JSON and answers the result as JSON. An empty or NULL reply, or an empty
 * slot, makes the call fail with "Python handler <id> returned empty"; a reply
 * that is not JSON with "Python handler returned invalid JSON". */
VEY_EXPORT int vey_register_tool_with_handler(vey_runtime *runtime, const char *name, const char *description,
                                              const char *parameters_json, int handler_id);

/* Registers (or replaces) an agent from its JSON descriptor ("id",
 * "system_prompt", "model" {"provider", "model_name", ...} and "tools"
 * required). Answers 0, or -1 for an unknown runtime, a descriptor that does
 * not read, or one the runtime refuses. */
VEY_EXPORT int vey_register_agent(vey_runtime *runtime, const char *agent_json);

/* ---- Skills ---- */

/* Registers a skill from its JSON descriptor ("schema_version", "id",
 * "description" required). Answers 0; -1 unknown runtime or not JSON; -2 the
 * descriptor is rejected; -3 a skill with that id exists. */
VEY_EXPORT int vey_register_skill(vey_runtime *runtime, const char *skill_json);

/* [{"id", "name", "description"}, ...]; "[]" for an unknown runtime. */
VEY_EXPORT char *vey_list_skills(vey_runtime *runtime);

/* Sets the skills the user activated (the strings of a JSON array; any other
 * JSON value clears them). Answers 0, or -1 for an unknown runtime or text
 * that is not JSON. */
VEY_EXPORT int vey_set_user_activated_skills(vey_runtime *runtime, const char *skill_ids_json);

/* The user-activated skill ids as a JSON array; "[]" for an unknown runtime. */
VEY_EXPORT char *vey_get_user_activated_skills(vey_runtime *runtime);

/* ---- Providers, sessions and conversations ---- */

/* The model provider ids as a JSON array (["default"] for a runtime of
 * vey_init); "[]" for an unknown runtime. */
VEY_EXPORT char *vey_list_llm_providers(vey_runtime *runtime);

/* Answers 0, or -1 for an unknown runtime or provider id. */
VEY_EXPORT int vey_set_default_llm_provider(vey_runtime *runtime, const char *provider_id);

/* Sets the runtime's session id (any text). */
VEY_EXPORT void vey_set_session_id(vey_runtime *runtime, const char *session_id);

/* The session id, made (a random UUID) on first need; "" for an unknown
 * runtime. */
VEY_EXPORT char *vey_get_session_id(vey_runtime *runtime);

/* Stores the current conversation in the state database under the current
 * session id; `scope` (may be NULL) is stored beside it. Answers 0 (also when
 * there is nothing to store), -1 for an unknown runtime or a failure. */
VEY_EXPORT int vey_save_conversation(vey_runtime *runtime, const char *scope);

/* Makes the conversation stored under `session_id` the current one, and that
 * id the session id. Answers 0; 1 when none is stored; -1 for an unknown
 * runtime or a failure. */
VEY_EXPORT int vey_load_conversation(vey_runtime *runtime, const char *session_id);

/* ---- Invocation ----
 * The functions below answer {"status": "ok", ...} or {"error": "..."}
 * (whose text begins "Invoke failed: ", "Generate failed: " and so on,
 * followed by the error as JSON, for example ["Internal","boom"]); for an
 * unknown runtime {"error": "internal: no response from worker"}, unless
 * noted. NULL only when an argument is NULL or no memory is left. */

/* Runs the agent on the input: {"status": "ok", "content": <model answer>}.
 * The conversation becomes the current one and is not stored. */
VEY_EXPORT char *vey_invoke(vey_runtime *runtime, const char *agent_id, const char *input);

/* As vey_invoke; non-zero `persist_conversation` stores the conversation,
 * zero `keep_conversation` leaves the current one unchanged. */
VEY_EXPORT char *vey_invoke_ext(vey_runtime *runtime, const char *agent_id, const char *input,
                                int persist_conversation, int keep_conversation);

/* Plain generation (an agent without tools): {"status": "ok", "result":
 * {"text", "finish_reason", "continuations", "total_tokens", "session_id",
 * "elapsed"}}. The conversation is kept and stored. */
VEY_EXPORT char *vey_generate(vey_runtime *runtime, const char *agent_id, const char *input);

/* As vey_generate, with the two flags of vey_invoke_ext. */
VEY_EXPORT char *vey_generate_ext(vey_runtime *runtime, const char *agent_id, const char *input,
                                  int persist_conversation, int keep_conversation);

/* An answer that follows the JSON schema: {"status": "ok", "value": <JSON>,
 * "raw": <model answer>, "attempts": n}. */
VEY_EXPORT char *vey_invoke_structured(vey_runtime *runtime, const char *agent_id, const char *input,
                                       const char *schema_json);

/* ---- Streaming ---- */

/* Runs the agent, calling `callback` (may be NULL) with each chunk of the
 * answer on the worker thread (conventions 4 and 5), and waits for the end:
 * {"status": "ok", "content": <model answer>, "chunks": [{"chunk": ...},
 * ...]}; after vey_cancel_stream {"status": "cancelled", "chunks": [...]}
 * listing the chunks delivered; {"error": "Invalid runtime handle"} for an
 * unknown runtime. NULL when the handle, agent id or input is NULL. */
VEY_EXPORT char *vey_invoke_stream(vey_runtime *runtime, const char *agent_id, const char *input,
                                   vey_chunk_callback callback, void *user_data);

/* Starts the agent's run in the background (behind the runtime's earlier
 * requests) and answers its stream handle at once; the chunks are taken with
 * vey_stream_poll, the final reply (as vey_invoke_stream's) with
 * vey_stream_take_final. An unknown runtime gives a handle already finished
 * with {"error": "Invalid runtime handle"}. NULL when an argument is NULL or
 * no memory is left. Host handlers called by the run run while the host goes
 * on. */
VEY_EXPORT vey_stream *vey_stream_start(vey_runtime *runtime, const char *agent_id, const char *input);

/* Asks the running blocking stream to stop at its next chunk or at the next
 * line its model server sends, as vey_stream_cancel does. Takes no lock;
 * has no effect on stream handles, nor on a blocking stream started later. */
VEY_EXPORT void vey_cancel_stream(void);

/* The next chunk text of the stream (the caller's, see convention 1), waiting
 * up to `timeout_ms` milliseconds for one (0 or less: look once). Answers NULL
 * when the wait ends without a chunk or the handle is NULL, and
 * VEY_STREAM_FINISHED once the queue is empty and the run no longer runs (on
 * every later call too). Takes the handle's own lock, not the interface lock. */
VEY_EXPORT char *vey_stream_poll(vey_stream *stream, int timeout_ms);

/* Asks the stream's run to stop at its next chunk or at the next line its
 * model server sends (within the request timeout when the server sends
 * nothing); from then on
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
 * what it needs until it ends, and since nobody can read its result any more,
 * a run still going is stopped as vey_stream_cancel stops it. The handle must
 * not be used afterwards. NULL is ignored. Takes no lock. */
VEY_EXPORT void vey_stream_free(vey_stream *stream);

/* ---- Observation and steering ---- */

/* A subscription id: the next value of the counter that also numbers
 * runtimes (so later runtime ids skip it). Subscribes nothing. */
VEY_EXPORT int vey_event_subscribe(vey_runtime *runtime);

/* {"status": "ok", "runtime_alive": true|false, "persistence_ok": true|false,
 * "last_llm_call_at": seconds since the epoch or null,
 * "last_llm_call_status": "Never_called" | "Success" | "Error.<kind>"};
 * {"error": "Invalid runtime handle"} for an unknown runtime.
 * persistence_ok is false for a runtime started without its state database,
 * while that database fails a read, while a write of a run's state, a
 * definition or a release of claims is kept because the file refused it,
 * and from a write of a run's state or a definition dropped (a failure no
 * later try changes) until a later write of that run or definition lands
 * (see README). */
VEY_EXPORT char *vey_health(vey_runtime *runtime);

/* {"status": "ok", "metrics": {"<name>": n, ...}}; {"error": "Invalid runtime
 * handle"} for an unknown runtime. */
VEY_EXPORT char *vey_metrics(vey_runtime *runtime);

/* Queue a text on the runtime's steering or follow-up queue. Answer 0, or -1
 * for an unknown runtime. */
VEY_EXPORT int vey_steer(vey_runtime *runtime, const char *message);
VEY_EXPORT int vey_follow_up(vey_runtime *runtime, const char *message);

/* {"run_id":"<run id>","status":"unknown"} (no workflow run is looked up);
 * {"error": "Invalid runtime handle"} for an unknown runtime. */
VEY_EXPORT char *vey_workflow_status(vey_runtime *runtime, const char *run_id);

/* ---- Workflows, approvals and parallel invocations ---- */

/* Registers the workflow (a JSON object: "id", "name", "variables" required;
 * "version", "steps", "parallel_limit", "timeout" (a float) optional) and
 * runs it to its end or to a human-approval step: {"status": "ok",
 * "workflow_run_id": "<id>"} whatever the run's outcome (its state is in the
 * database and the events); {"error": "submit_workflow failed: <error>"} for
 * a definition that can never run (a parallel_limit below 1, an approval
 * inside a Parallel or Map_reduce); {"error": "<reading failure>"} for
 * unreadable JSON. {"error": "internal: no response from worker"} for an
 * unknown runtime. */
VEY_EXPORT char *vey_submit_workflow(vey_runtime *runtime, const char *workflow_json);

/* Approves the run suspended at a human-approval step as `approver` (who
 * must be one of the step's allowed roles) and resumes it. Answers 0, or -1
 * for an unknown runtime or run, a run not suspended, an approver refused, a
 * passed deadline, or a failed resume. */
VEY_EXPORT int vey_approve_workflow(vey_runtime *runtime, const char *run_id, const char *approver);

/* Resumes a suspended run whose approval step names no roles: {"status":
 * "ok", "result": <result JSON> or null when it suspended again};
 * {"error": "resume_workflow failed: <error>"}; {"error": "internal: no
 * response from worker"} for an unknown runtime. */
VEY_EXPORT char *vey_resume_workflow(vey_runtime *runtime, const char *run_id);

/* Answers -1: no run is cancelled through this interface. */
VEY_EXPORT int vey_workflow_cancel(vey_runtime *runtime, const char *run_id);

/* Gives every registered agent that has no approval handler this one:
 * {"mode": "sync_callback", "handler_id": n} (the host handler in slot n is
 * called with {"agent_id", "tool_name", "tool_input", "pending_action",
 * "metadata"} and answers "Approved", "Timeout", {"tag": "Rejected",
 * "reason": ...}, {"tag": "Modified", "new_input": ...} or {"tag":
 * "Escalated", "target": ...}; an empty answer is a timeout) or {"mode":
 * "webhook", "url": ..., "secret": ... (""), "timeout_sec": a float (300.0)}.
 * Agents registered later get none. Answers 0, or -1 for an unknown runtime
 * or an unreadable configuration. */
VEY_EXPORT int vey_register_approval_handler(vey_runtime *runtime, const char *config_json);

/* Continues the invocation that paused for a tool approval stored under
 * `run_id` with the outcome JSON (the forms of vey_register_approval_handler).
 * Answers 0; -2 for JSON that is no outcome; -1 for an unknown runtime, text
 * that is no JSON, an unknown or expired run id, or a failed continuation. */
VEY_EXPORT int vey_resume_approval(vey_runtime *runtime, const char *run_id, const char *outcome_json);

/* Runs several agents at once: {"specs": [{"agent_id": ..., "input": ...,
 * "blocking_approval": false}, ...], "parallel_limit": 4 (at least 1),
 * "failure_policy": "Continue_on_failure" (any other text, or none: stop with
 * the first failure's error)}. Every invocation runs to its end. Answers
 * {"status":"ok","successes":[{"agent_id":...,"result":...}],"failures":
 * [{"agent_id":...,"error":...}],"merged":null}; an invocation paused for a
 * tool approval succeeds with {"status":"suspended","run_id":<key for
 * vey_resume_approval>,...}. {"error": ...} for a failure or unreadable
 * JSON; {"error": "internal: no response from worker"} for an unknown
 * runtime. */
VEY_EXPORT char *vey_invoke_parallel(vey_runtime *runtime, const char *request_json);

/* ---- Embeddings ---- */

/* The vectors of the texts (a JSON string, or an array of strings) from the
 * runtime's embedding service: [[...], ...]; {"error":"embed failed: ..."},
 * {"error":"exception: ..."}, or {"error":"runtime handle not found"} for an
 * unknown runtime. */
VEY_EXPORT char *vey_embed(vey_runtime *runtime, const char *texts_json);

/* ---- Documents ----
 * Paths pass the runtime's workspace (the current directory at vey_init).
 * The answer is a JSON array of {"content", "metadata", "source"} objects
 * ("source" is the path as given, "metadata" holds "file_path", "file_name",
 * "file_size", "file_type" and the loader's own keys), or {"error": "..."}:
 * the loader's refusal ("File not found: ...", "Workspace rejected: ..."),
 * or the text of a file that could not be read; {"error": "Invalid runtime
 * handle"} for an unknown runtime. NULL when the path is NULL or no memory is
 * left. A file that is not a regular file (a FIFO, a device) is never
 * opened for reading. */

/* The documents of one file, by its extension in any case: ".txt", ".csv"
 * (one per data row), ".md", ".html", ".htm", ".docx", ".pdf" (one per page);
 * {"error": "Unsupported file extension: <lower-case extension>"} otherwise. */
VEY_EXPORT char *vey_load_document(vey_runtime *runtime, const char *path);

/* The documents of every file below the directory whose extension (compared
 * exactly) has a loader; other files and files that fail are skipped.
 * `loaders_json` (NULL or "" for the default table of vey_load_document's
 * extensions in lower case) maps extensions to kinds, for example {"rst":
 * "text", ".htm": "html"}; the kinds are "text", "txt", "csv", "md",
 * "markdown", "html", "docx" and "pdf", in any case. "File not found: <dir>"
 * when the path names a file. */
VEY_EXPORT char *vey_load_directory(vey_runtime *runtime, const char *directory, const char *loaders_json);

/* ---- MCP servers ---- */

/* {"status": "ok", "note": "mcp_server connected"} when the runtime has a
 * started MCP server of that id (a runtime made by vey_init has none). An
 * id that is empty, longer than 64 bytes or holds other characters than
 * A-Z a-z 0-9 _ - # gives {"error": "[\"Invalid_input\",\"server_id: ...\"]"};
 * an unknown server {"error": "[\"Invalid_input\",\"MCP server '<id>' not
 * found\"]"}; an unknown runtime {"error": "Invalid runtime handle"}. NULL
 * when server_id is NULL. */
VEY_EXPORT char *vey_mcp_server(vey_runtime *runtime, const char *server_id);

/* {"tools":[{"name":"..."},...]}: the tools the server lists; errors as
 * vey_mcp_server's, or the listing's error category. */
VEY_EXPORT char *vey_mcp_list_tools(vey_runtime *runtime, const char *server_id);

/* ---- Retrieval ---- */

/* Embed documents and add them to the runtime's vector store: its configured
 * "vector_store" ("hnsw"), else an in-memory SQLite store with the vector
 * extension (see vey_set_vec_extension_path), made on the first add with the
 * dimension of the first embedding and released at vey_shutdown. The JSON is
 * an array of {"id": text, "content": text, "metadata": any} objects or of
 * texts; a document without an id gets "doc_<n>", unused in the store. An id
 * already stored is replaced (SQLite) or refused (hnsw). Answer 0; -1 unknown
 * runtime; -2 the embedding failed; -3 it gave no vectors; -4 the store
 * refused the documents; -5 any other failure (not JSON, no extension file,
 * the store not created); -99 a failure outside the handler. */
VEY_EXPORT int vey_add_documents(vey_runtime *runtime, const char *documents_json);

/* Answer the query with retrieved context: embed it, take the top_k (decimal
 * text; 4 when it is none) nearest documents of the runtime's vector store,
 * and invoke the agent with "Context:\n<contents joined by blank
 * lines>\n\nQuestion: <query>" (the bare query when the store is missing or
 * finds nothing). Reply: the llm_response JSON itself (no status wrapper);
 * {"error":"<error JSON, escaped>"}, {"error":"exception: ..."}, or
 * {"error":"runtime handle not found"} for an unknown runtime. */
VEY_EXPORT char *vey_invoke_with_rag(vey_runtime *runtime, const char *agent_id, const char *query,
                                     const char *top_k);

#ifdef __cplusplus
}
#endif

#endif /* VEY_CAPI_H */
