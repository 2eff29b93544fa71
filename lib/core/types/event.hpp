// Runtime events: the 53 kinds of event the runtime reports, the three small
// variants only their fields use, the envelope in which the event bus
// carries an event, and the record of an undeliverable one. Plain immutable
// values, safe to share between threads; the converters are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types/agent.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "core/types/ids.hpp"

namespace vey::Types {

// Why a planned prompt-cache breakpoint was not placed.
#define VEY_NAMES_drop_reason(N) N(Over_budget) N(Unsupported_by_provider) N(Lower_priority_than_dropped)
VEY_NAMES(drop_reason)
VEY_CONVERTERS(drop_reason)

// Where a prompt-cache breakpoint stands: the system prompt, a tool of the
// request's tool list, or a content block of a message (positions from 0).
#define VEY_CTORS_breakpoint_location(C0, C, R, F) \
  C0(System)                                       \
  C(Tool, F(std::int64_t, index))                  \
  C(Message, F(std::int64_t, message_index) F(std::int64_t, block_index))
VEY_VARIANT(breakpoint_location)
VEY_CONVERTERS(breakpoint_location)

// Why the prompt-cache strategy was not applied; Volatile_builtins names the
// volatile built-ins.
#define VEY_CTORS_cache_skip_reason(C0, C, R, F)         \
  C0(Unsupported_provider)                               \
  C0(Volatile_system)                                    \
  C0(No_strategy)                                        \
  C(Volatile_builtins, F(std::vector<std::string>, names))
VEY_VARIANT(cache_skip_reason)
VEY_CONVERTERS(cache_skip_reason)

// What the runtime reports while it works. Kinds are named by their
// constructor names (also in the event-bus configuration), so names and
// fields are part of the stored and exchanged form. Every `task_id` is a
// Task_id (the agent loop gives each model and tool call a fresh one). Units:
// `*_ms` milliseconds; `duration`, `timeout` seconds; `started_at` seconds
// since the epoch; `trigger` a fraction of the context window.
#define VEY_CTORS_event(C0, C, R, F)                                              \
  R(Task_created, F(Task_id, task_id) F(std::string, task_type)                   \
                 F(std::int64_t, priority))                                       \
  R(Task_started, F(Task_id, task_id))                                            \
  R(Task_completed, F(Task_id, task_id) F(double, duration_ms))                   \
  R(Task_failed, F(Task_id, task_id) F(error_category, error))                    \
  R(Task_cancelled, F(Task_id, task_id) F(std::string, reason))                   \
  R(Task_suspended, F(Task_id, task_id))                                          \
  R(Task_resumed, F(Task_id, task_id))                                            \
  R(Llm_request_sent, F(Task_id, task_id) F(std::string, model))                  \
  R(Llm_response_received, F(Task_id, task_id) F(usage_stats, usage))             \
  R(Tool_invoked, F(Task_id, task_id) F(std::string, tool_name))                  \
  R(Tool_completed, F(Task_id, task_id) F(std::string, tool_name)                 \
                   F(double, duration_ms)                                         \
                   F(std::optional<std::string>, result_preview))                 \
  R(Tool_failed, F(Task_id, task_id) F(std::string, tool_name)                    \
                F(error_category, error))                                         \
  R(Tool_progress, F(Task_id, task_id) F(std::string, tool_name)                  \
                  F(std::string, message))                                        \
  R(Bash_invoked, F(Task_id, task_id) F(std::string, tool_name)                   \
                 F(std::vector<std::string>, argv) F(std::string, cwd)            \
                 F(double, timeout) F(std::string, risk) F(double, started_at))   \
  R(Bash_completed, F(Task_id, task_id) F(std::string, tool_name)                 \
                   F(std::vector<std::string>, argv)                              \
                   F(std::int64_t, exit_code) F(double, duration)                 \
                   F(bool, stdout_truncated) F(bool, stderr_truncated))           \
  R(Workflow_started, F(Workflow_run_id, workflow_run_id))                        \
  R(Workflow_step_completed, F(std::string, step_id))                             \
  R(Workflow_completed, F(Workflow_run_id, workflow_run_id))                      \
  R(Workflow_failed, F(Workflow_run_id, workflow_run_id)                          \
                    F(error_category, error))                                     \
  R(Approval_requested, F(std::string, prompt)                                    \
                       F(std::vector<std::string>, allowed_roles))                \
  R(Approval_granted, F(std::string, approver))                                   \
  R(Approval_rejected, F(std::string, reason) F(std::string, approver))           \
  R(Approval_modified, F(Json, new_input) F(std::string, approver))               \
  R(Approval_escalated, F(std::string, target) F(std::string, approver))          \
  R(Approval_handler_missing, F(std::string, agent_id)                            \
                             F(std::string, tool_name))                           \
  R(Shutdown_completed, F(std::int64_t, exit_code))                               \
  R(Mcp_server_started, F(std::string, server_id) F(std::string, server_name))    \
  R(Mcp_server_failed, F(std::string, server_id) F(error_category, error))        \
  R(Mcp_server_stopped, F(std::string, server_id))                                \
  R(Mcp_tool_invoked, F(std::string, server_id) F(std::string, tool_name))        \
  R(Mcp_tool_completed, F(std::string, server_id) F(std::string, tool_name)       \
                       F(double, duration_ms))                                    \
  R(Mcp_resource_read, F(std::string, server_id) F(std::string, uri))             \
  R(Mcp_prompt_rendered, F(std::string, server_id) F(std::string, prompt_name))   \
  R(Agent_handoff, F(std::string, from_agent) F(std::string, to_agent)            \
                  F(Task_id, task_id))                                            \
  R(Structured_output_completed, F(std::int64_t, attempts)                        \
                                F(bool, schema_valid) F(Task_id, task_id))        \
  R(Embedding_request_sent, F(std::string, model) F(std::int64_t, input_count))   \
  R(Embedding_response_received, F(std::string, model)                            \
                                F(std::int64_t, output_count)                     \
                                F(double, duration_ms))                           \
  R(Retrieval_completed, F(std::int64_t, query_count)                             \
                        F(std::int64_t, retrieved_count)                          \
                        F(std::int64_t, top_k))                                   \
  R(Provider_fallback_attempted, F(std::string, from_provider)                    \
                                F(std::string, to_provider))                      \
  R(Llm_response_truncated, F(Task_id, task_id) F(std::string, model)             \
                           F(Types::finish_reason, finish_reason))                \
  R(Generate_continuation, F(Task_id, task_id) F(std::int64_t, chunk_index)       \
                          F(std::int64_t, chars_added))                           \
  R(Context_compressed, F(double, trigger) F(std::int64_t, tokens_before)         \
                       F(std::int64_t, tokens_after)                              \
                       F(std::int64_t, messages_before)                           \
                       F(std::int64_t, messages_after)                            \
                       F(context_strategy, strategy_used)                         \
                       F(std::int64_t, elapsed_ms))                               \
  R(Context_compression_skipped, F(context_compression_skip_reason, reason))      \
  R(Cache_write, F(std::int64_t, tokens_written) F(cache_ttl, ttl))               \
  R(Cache_read, F(std::int64_t, tokens_read)                                      \
               F(std::int64_t, total_prompt_tokens))                              \
  R(Cache_strategy_skipped, F(cache_skip_reason, reason))                         \
  R(Cache_breakpoint_dropped, F(breakpoint_location, location)                    \
                             F(drop_reason, reason))                              \
  R(Cache_invalidated_by_skill, F(std::string, skill_id)                          \
                               F(std::int64_t, before_tool_count)                 \
                               F(std::int64_t, after_tool_count)                  \
                               F(std::int64_t, estimated_wasted_tokens))          \
  R(Deprecated_api_called, F(std::string, fn_name) F(std::string, since)          \
                          F(std::string, removed_in) F(std::string, migration))   \
  R(Skill_activated, F(std::string, skill_id))                                    \
  R(Skill_deactivated, F(std::string, skill_id))                                  \
  C0(Approval_timeout)                                                            \
  C0(Shutdown_initiated)
VEY_VARIANT_OUTLINED(event)
VEY_CONVERTERS(event)

// --- Envelope and dead letters -------------------------------------------------------

// When, from where and in which session an event was published. `timestamp`
// in seconds since the epoch; `session_id` empty until one is set.
#define VEY_FIELDS_event_metadata(F)      \
  F(std::optional<std::string>, trace_id) \
  F(std::optional<std::string>, span_id)  \
  F(double, timestamp)                    \
  F(std::string, source)                  \
  F(std::string, session_id)
VEY_RECORD(event_metadata)
VEY_CONVERTERS(event_metadata)

// An event as the bus carries it. `id` and `idempotency_key` are fresh UUID
// texts per publication.
#define VEY_FIELDS_event_envelope(F)  \
  F(std::string, id)                  \
  F(event_metadata, metadata)         \
  F(event, payload)                   \
  F(std::string, idempotency_key)     \
  F(std::int64_t, delivery_attempt)
VEY_RECORD(event_envelope)
VEY_CONVERTERS(event_envelope)

// An envelope that could not be delivered, with the failure as text and as
// a category. `failed_at` in seconds since the epoch.
#define VEY_FIELDS_dead_letter_entry(F)  \
  F(event_envelope, envelope)            \
  F(std::string, error)                  \
  F(error_category, failure_reason)      \
  F(double, failed_at)                   \
  F(std::int64_t, attempt_count)
VEY_RECORD(dead_letter_entry)
VEY_CONVERTERS(dead_letter_entry)

}  // namespace vey::Types
