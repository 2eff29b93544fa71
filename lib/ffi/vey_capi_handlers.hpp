// Request handlers behind the exported functions. They run on the calling host
// thread under the interface lock; those that need a runtime look its id up
// first, answer their own value for an unknown id without queueing anything,
// and otherwise hand their work to the runtime's worker (vey_capi.hpp) and
// wait for it. Replies follow the templates of vey_capi_reply: a blank after
// the template's own colons and commas, compact JSON inside.
//
// A handler answering std::optional answers absent when the worker gave no
// reply (its work raised, or the worker has ended) and, where noted, for an
// unknown runtime id; the exported function turns that into its own answer.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/engine/agent_config.hpp"
#include "core/engine/tool_registry.hpp"
#include "vey_capi.h"

namespace vey::Vey_capi {

// ---------------------------------------------------------------------------
// Start-up and shutdown

// Reads the configuration, starts a runtime with its worker thread and
// answers its id. Fails (with a text shown only in the trace) when the text
// is not a JSON object, its configuration does not read, a "memory" or
// "vector_store" setting is malformed, the state database cannot be opened,
// or the runtime refuses the configuration. A failure after the configuration
// was read uses up an id.
std::expected<int, std::string> do_init(const std::string& config_text);

// Closes the runtime, stops and joins its worker, forgets the id; answers
// {"status": "ok"}, or the error reply "Invalid runtime handle" for an
// unknown id.
std::string do_shutdown(int runtime_id);

// ---------------------------------------------------------------------------
// Registration

// 0 registered; -1 unknown runtime or any other failure; -2 the schema is not
// a JSON object; -3 the name is empty; -4 the runtime refused the tool (the
// name is taken). The tool answers its input unchanged.
int do_register_tool(int runtime_id, const std::string& name, const std::string& description,
                     const std::string& schema);
// As do_register_tool; the tool calls the host handler in slot `handler_id`.
int do_register_tool_with_handler(int runtime_id, const std::string& name, const std::string& description,
                                  const std::string& schema, int handler_id);
// The handler of a tool bound to host handler `handler_id`: sends the input
// as compact JSON through invoke_python_handler and answers the reply read as
// JSON. An empty reply (also: no handler in the slot) gives the Internal error
// "python handler returned empty", a reply that is no JSON "invalid JSON from
// Python handler"; neither is retryable. Blocks until the host returns; the
// token is not consulted. Callers make it take the runtime's host-callback
// lock.
tool_handler host_tool_handler(int handler_id);

// 0 registered; -1 unknown runtime, unreadable agent JSON, or refused.
int do_register_agent(int runtime_id, const std::string& agent_json);

// ---------------------------------------------------------------------------
// Skills

// 0 registered; -1 unknown runtime or not JSON; -2 descriptor rejected; -3 a
// skill with that id exists.
int do_register_skill(int runtime_id, const std::string& skill_json);
// [{"id","name","description"}, ...] compact; "[]" for an unknown runtime.
std::optional<std::string> do_list_skills(int runtime_id);
// 0 set (the text elements of an array; any other JSON value clears); -1
// unknown runtime or not JSON.
int do_set_user_activated_skills(int runtime_id, const std::string& ids_json);
// The ids as a compact JSON array; "[]" for an unknown runtime.
std::optional<std::string> do_get_user_activated_skills(int runtime_id);

// ---------------------------------------------------------------------------
// Sessions, conversations and providers

void do_set_session_id(int runtime_id, const std::string& session_id);
// The session id (made when none is set); "" for an unknown runtime.
std::optional<std::string> do_get_session_id(int runtime_id);
// 0 saved (or nothing to save); -1 unknown runtime or failure. The
// conversation goes under the current session id; `scope` is the database's
// scope column.
int do_save_conversation(int runtime_id, const std::optional<std::string>& scope);
// 0 loaded (it is now current, with its session id); 1 none stored; -1
// unknown runtime or failure.
int do_load_conversation(int runtime_id, const std::string& session_id);
// The provider ids as a compact JSON array; "[]" for an unknown runtime.
std::optional<std::string> do_list_llm_providers(int runtime_id);
// 0, or -1 for an unknown runtime or provider id.
int do_set_default_llm_provider(int runtime_id, const std::string& provider_id);

// ---------------------------------------------------------------------------
// Invocation and streaming

// {"status": "ok", "content": <llm_response>} or the error reply "Invoke
// failed: <error JSON>". Absent options take the runtime's defaults (save
// false, keep true). Absent for an unknown runtime.
std::optional<std::string> do_invoke(int runtime_id, const std::string& agent_id, const std::string& input,
                                     std::optional<bool> persist_conversation, std::optional<bool> keep_conversation);
// {"status": "ok", "result": <generate_result>} or "Generate failed: ...".
// Defaults save true, keep true. Absent for an unknown runtime.
std::optional<std::string> do_invoke_generate(int runtime_id, const std::string& agent_id, const std::string& input,
                                              std::optional<bool> persist_conversation,
                                              std::optional<bool> keep_conversation);
// {"status": "ok", "value": <JSON>, "raw": <llm_response>, "attempts": n} or
// "Invoke_structured failed: ...". Absent for an unknown runtime.
std::optional<std::string> do_invoke_structured(int runtime_id, const std::string& agent_id,
                                                const std::string& input, const std::string& schema);
// Runs the agent with every chunk handed to the installed chunk callback
// (blocking_stream) before it is recorded. {"status": "ok", "content": ...,
// "chunks": [{"chunk": ...}, ...]}, {"status": "cancelled", "chunks": [...]}
// after a stop (vey_cancel_stream), "Invoke_stream failed: ..." or the error
// reply "Invalid runtime handle".
std::string do_invoke_stream(int runtime_id, const std::string& agent_id, const std::string& input);
// Queues the run of `handle` (from stream_create) on the worker and returns at
// once; the run queues its chunks on the handle and finishes it with the
// reply do_invoke_stream would give (the cancelled reply after
// vey_stream_cancel). An unknown runtime finishes the handle at once in
// STREAM_FAILED with the error reply "Invalid runtime handle".
void do_invoke_stream_start(vey_stream* handle, int runtime_id, const std::string& agent_id,
                            const std::string& input);

// ---------------------------------------------------------------------------
// Observation and steering

// The library's version text. Needs no runtime.
std::string do_version();

// The next value of the id counter that also numbers runtimes; the runtime id
// is neither looked up nor used, and nothing is subscribed.
int do_event_subscribe(int runtime_id);

// {"run_id":"<escaped run id>","status":"unknown"}: no run is looked up. The
// error reply "Invalid runtime handle" for an unknown runtime.
std::string do_workflow_status(int runtime_id, const std::string& run_id);
// The reply of do_workflow_status for a known runtime.
std::string workflow_status_reply(const std::string& run_id);

// {"status": "ok", "runtime_alive": b, "persistence_ok": b, "last_llm_call_at":
// seconds or null, "last_llm_call_status": "<text>"}; the error reply "Invalid
// runtime handle" for an unknown runtime; absent when the worker gave no reply.
std::optional<std::string> do_health(int runtime_id);
// {"status": "ok", "metrics": {"<name>": n, ...}}; as do_health otherwise.
std::optional<std::string> do_metrics(int runtime_id);

// Queue the text on the runtime's own steering or follow-up queue: 0, or -1
// for an unknown runtime.
int do_steer(int runtime_id, const std::string& message);
int do_follow_up(int runtime_id, const std::string& message);

// The vectors of the texts (a JSON string: one text; an array: one text per
// element, non-strings as the empty text; anything else: none) as a compact
// array of arrays; {"error":"embed failed: <error text>"},
// {"error":"exception: <text>"}, or {"error":"runtime handle not found"} for
// an unknown runtime.
std::string do_embed(int runtime_id, const std::string& texts_json);

// ---------------------------------------------------------------------------
// Workflows, approvals and parallel invocations

// Registers the definition (so that an approval can resume it) and runs it:
// {"status": "ok", "workflow_run_id": "<id>"} whatever the run's outcome;
// "submit_workflow failed: <error JSON>" for a definition that can never
// run; the reading's text for unreadable JSON. Absent for an unknown runtime.
std::optional<std::string> do_submit_workflow(int runtime_id, const std::string& workflow_json);
// 0 approved and resumed; -1 unknown runtime, refused, or the resume failed.
int do_approve_workflow(int runtime_id, const std::string& run_id, const std::string& approver);
// {"status": "ok", "result": <workflow_result> or null (suspended again)};
// "resume_workflow failed: <error JSON>". Absent for an unknown runtime.
std::optional<std::string> do_resume_workflow(int runtime_id, const std::string& run_id);
// -1 for every input: nothing is cancelled.
int do_workflow_cancel(int runtime_id, const std::string& run_id);

// Gives every registered agent without an approval handler the configured
// one (a host callback or a signed webhook): 0, or -1 for an unknown runtime
// or an unreadable configuration.
int do_register_approval_handler(int runtime_id, const std::string& config_json);
// The approval callback of host handler `handler_id`: sends {"agent_id",
// "tool_name", "tool_input", "pending_action", "metadata"} and reads the
// reply as an outcome; an empty or unreadable outcome is Timeout, a reply
// that is no JSON raises.
std::function<Approval::approval_outcome(const Engine::approval_request&)> host_approval_callback(int handler_id);
// 0 resumed; -1 unknown runtime, outcome text not JSON, or the resume failed;
// -2 JSON that is no outcome.
int do_resume_approval(int runtime_id, const std::string& run_id, const std::string& outcome_json);
// {"status":"ok","successes":[{"agent_id","result"}],"failures":[{"agent_id",
// "error"}],"merged":null} compact; the error reply of the runtime's error or
// of the reading. Absent for an unknown runtime.
std::optional<std::string> do_invoke_parallel(int runtime_id, const std::string& request_json);

// ---------------------------------------------------------------------------
// MCP

// {"status": "ok", "note": "mcp_server connected"} when the runtime has a
// started server of that id. Errors (no prefix): the error reply of the
// compact JSON of the error category (an invalid id, "MCP server '%s' not
// found"); the error reply "Invalid runtime handle" for an unknown runtime;
// absent when the worker gave no reply.
std::optional<std::string> do_mcp_server(int runtime_id, const std::string& server_id);
// {"tools":[{"name":"<escaped name>"},...]} of the server's tools/list, or
// the errors of do_mcp_server and of the listing.
std::optional<std::string> do_mcp_list_tools(int runtime_id, const std::string& server_id);

// Retrieval

// Embeds the documents (a JSON array: objects {"id", "content", "metadata"},
// texts, or other values taken as their JSON text) and adds them to the
// runtime's interface store (vey_capi_retrieval.hpp), giving "doc_<n>" ids
// that no stored document has to those without one. 0 added (also for no
// documents); -1 unknown runtime; -2 embedding failed; -3 no vectors; -4 the
// store refused them; -5 any other failure (no JSON, no extension file, the
// store not created, fewer vectors than documents).
int do_add_documents(int runtime_id, const std::string& documents_json);

// The query answered with the `top_k` (text; 4 when not an integer) nearest
// documents of the runtime's interface store (or of its own store when the
// interface has none) before it: the bare compact JSON of the llm_response;
// {"error":"<escaped error JSON>"}, {"error":"exception: <text>"}, or
// {"error":"runtime handle not found"} for an unknown runtime.
std::string do_invoke_with_rag(int runtime_id, const std::string& agent_id, const std::string& query,
                               const std::string& top_k);

}  // namespace vey::Vey_capi
