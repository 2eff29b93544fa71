// The agent loop: one agent run for one user message, from the system prompt
// through model calls, tool batches, approvals, hand-offs and truncated
// answers to the final answer.
//
// Threads: a run works on the calling thread. Parallel tool calls, and tool
// calls under a time limit, run on threads forked into the token's scope
// (Cancellation::token::scope), which must outlive the run: a handler left
// behind at its time limit is joined only when that scope closes. Give each
// run a scope of its own, a child of the runtime's.
//
// Callbacks: on_event is called with one event at a time (the run serialises
// its events, also those of parallel tool calls); on_tool_progress and the
// hooks may be called from several tool threads at once. With a host lock,
// on_chunk and Sync_callback approval handlers run under it.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/agent_config.hpp"
#include "core/engine/cancellation.hpp"
#include "core/engine/hook.hpp"
#include "core/engine/host_callback_lock.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/engine/llm_service.hpp"
#include "core/engine/steering_queue.hpp"
#include "core/engine/tool_execution.hpp"
#include "core/engine/tool_registry.hpp"
#include "core/types/chat.hpp"
#include "core/types/event.hpp"
#include "platform/fiber.hpp"
#include "platform/json.hpp"

namespace vey::Engine {

// Receives the events of a run.
using event_callback = std::function<void(const Types::event&)>;

// How tools reach the model. Auto: Synthesized when the service says it has
// no native tool calling, else Native. Synthesized: described in the system
// prompt and read back out of the answer text; no tools are sent.
enum class tool_mode { Auto, Native, Synthesized };

// The optional arguments of run_agent; each default is given beside it.
struct run_options {
  tool_mode mode = tool_mode::Auto;
  // Given to template rendering; names the run in Approval_pending.
  std::string run_id = "unknown";
  // Drained into the conversation after each tool batch. Null: none.
  std::shared_ptr<Steering_queue> steering_queue{};
  // Drained at a final answer (which then goes round again) and after a
  // truncated answer. Null: none.
  std::shared_ptr<Steering_queue> follow_up_queue{};
  // Asked before each tool call. Absent: every call allowed.
  std::optional<std::vector<Hook::tool_call_hook>> tool_call_hooks{};
  // Bounds concurrent handler calls. Null: unbounded.
  std::shared_ptr<Semaphore> tool_semaphore{};
  // The calls of one answer run at once, each on a thread of its own.
  bool parallel_tool_execution = false;
  progress_callback on_tool_progress{};
  // Without it no event is produced.
  event_callback on_event{};
  // With it every model call streams, its pieces handed over as they come.
  chunk_callback on_chunk{};
  // A conversation to resume instead of starting a new one.
  std::optional<Types::conversation> conversation{};
  // Hand-off and escalation targets by agent id. Empty: none found.
  std::function<std::optional<agent_config>(const std::string&)> find_agent{};
  // Whether a tool may hand the run to another agent.
  bool enable_handoff = false;
  // Whether webhook approvals may use the network; without it a webhook
  // approval pauses the run like Pending_approval.
  bool network = false;
  // The runtime's host-callback lock. Null: callbacks are called unlocked.
  std::shared_ptr<Host_callback_lock> host_lock{};
};

// The final answer and the conversation that ends with it.
struct run_output {
  Types::llm_response response;
  Types::conversation conversation;
};

using run_result = std::expected<run_output, invoke_failure>;

// The run stopped at a tool call whose approval is decided later
// (Pending_approval, or a webhook approval without network). Carries what
// resuming needs; copies share it.
class Approval_pending final : public std::exception {
 public:
  struct info {
    std::string run_id;
    std::string agent_id;
    // The tool name and input of the tool's Approval_required result.
    std::string tool_name;
    Json tool_input;
    // The conversation of the batch: the assistant message, the batch's
    // plain tool results and the steering texts drained after them.
    Types::conversation conversation;
    // {"tool_call_id", "tool_name", "tool_input", "prompt", "allowed_roles"}.
    Json payload;
    // Seconds since the epoch: the result's timeout (or
    // Approval::default_timeout) after the pause.
    double expires_at = 0;
  };

  explicit Approval_pending(info pending);
  const info& pending() const noexcept { return *info_; }
  // "approval pending for tool <tool name>".
  const char* what() const noexcept override;

 private:
  std::shared_ptr<const info> info_;
  std::shared_ptr<const std::string> what_;
};

// Runs `agent` for the user message `input`. Ok: the final answer and the
// conversation ending with it. Error: the failure and the conversation
// reached (time or iteration limit, a model error no on_error hook retried,
// repeated context overflow, a failed approval or hand-off protocol).
// Throws Cancelled when the token is flagged or the calling thread's scope is
// asked to stop (checked before every model call), Approval_pending, and
// Stream_cancelled from on_chunk. `registry` must outlive the call.
run_result run_agent(const run_options& options, const Cancellation::token& token, const agent_config& agent,
                     const std::string& input, const llm_service& service, const Tool_registry& registry);

// The reaction to a truncated answer: the agent's own, else Continue when
// the run sends no tools and Return_partial when it does.
on_max_tokens_policy resolve_on_max_tokens(const std::vector<Types::tool_descriptor>& tools_sent,
                                           const agent_config& agent);
// The agent's bound on answer pieces, else none (the largest integer) when
// the run sends no tools and 3 when it does.
std::int64_t resolve_max_continuation_chunks(const std::vector<Types::tool_descriptor>& tools_sent,
                                             const agent_config& agent);

}  // namespace vey::Engine
