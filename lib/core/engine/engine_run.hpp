// Internal to the engine: the state of one agent run, shared by the loop, the
// tool batch and the handling of truncated answers (engine_loop.cpp,
// engine_batch.cpp, engine_truncation.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/agent_loop.hpp"
#include "core/types/ids.hpp"

namespace vey::Engine::detail {

// The loop's answer. `recorded`: the conversation already ends with the
// answer as it should be kept, so the finish step appends nothing.
struct loop_answer {
  Types::llm_response response;
  Types::conversation conversation;
  bool recorded = false;
};
using loop_result = std::expected<loop_answer, invoke_failure>;

// Go round again (iteration + 1) with this conversation, under `agent` when
// a hand-off set one.
struct round_next {
  Types::conversation conversation;
  std::optional<agent_config> agent{};
};

// What one branch of an iteration decided.
using round_outcome = std::variant<round_next, loop_result>;

inline loop_result fail(Types::error_category error, Types::conversation conversation) {
  return std::unexpected(invoke_failure{std::move(error), std::move(conversation)});
}

// Unchanged resends of a truncated answer allowed in a row.
inline constexpr int kMaxUnchangedResends = 3;

// One run. Lives on the caller's stack for the length of run_agent; threads
// it forks for tool calls are awaited before the batch returns. The two
// counters are atomic cells though only the run's own thread changes them.
class Run {
 public:
  Run(const run_options& options, const Cancellation::token& token, const agent_config& agent,
      const llm_service& service, const Tool_registry& registry);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  run_result run(const std::string& input);

 private:
  // --- engine_loop.cpp
  Types::conversation start_conversation(const std::string& input) const;
  Types::conversation resume_conversation(const Types::conversation& previous, const std::string& input) const;
  loop_result loop(agent_config agent, Types::conversation conversation);
  loop_result at_iteration_limit(const agent_config& agent, Types::conversation conversation);
  Types::conversation compress_proactively(const agent_config& agent, Types::conversation conversation,
                                           std::int64_t iteration);
  Types::conversation compress_reactively(const agent_config& agent, Types::conversation conversation);
  Types::conversation mark_cache(const agent_config& agent, Types::conversation conversation);
  round_outcome on_model_error(const agent_config& agent, Types::conversation conversation,
                               const Types::error_category& error, std::int64_t iteration);
  Types::llm_response read_synthesized_calls(Types::llm_response response) const;
  round_outcome final_answer(Types::llm_response response, Types::conversation conversation);
  Result<Types::llm_response> call_model(const agent_config& agent, const Types::conversation& conversation);

  // --- engine_batch.cpp
  // The branches of an iteration take the iteration's conversation over and
  // append to it in place.
  round_outcome tool_batch(const agent_config& agent, const Types::llm_response& response,
                           Types::conversation conversation);
  std::vector<Types::handler_result> invoke_all(const agent_config& agent, const std::vector<Types::tool_call>& calls);
  Types::handler_result invoke_one(const agent_config& agent, const Types::tool_call& call);
  Types::handler_result invoke_allow(const agent_config& agent, const Json& arguments, const Types::tool_call& call);
  round_outcome approval_protocol(const agent_config& agent, const Types::tool_call& call,
                                  const Types::handler_result::Approval_required& approval,
                                  Types::conversation conversation);
  round_outcome hand_off(const agent_config& agent, const Types::tool_call& call, const std::string& target_id,
                         bool carry_context, const std::optional<std::string>& task,
                         Types::conversation conversation);

  // --- engine_truncation.cpp
  round_outcome truncated(const agent_config& agent, const Types::llm_response& response,
                          Types::conversation conversation, const Types::Task_id& task_id,
                          std::int64_t iteration, std::int64_t limit);
  std::pair<Types::llm_response, Types::conversation> continue_chunks(const agent_config& agent,
                                                                      const Types::llm_response& truncated,
                                                                      double budget,
                                                                      Types::conversation conversation);
  Types::conversation drain_follow_ups(Types::conversation conversation) const;

  // --- engine_loop.cpp
  // Hands `e` to on_event, one event at a time; nothing without on_event.
  void publish(Types::event e);
  // The publisher given to the context manager: empty without on_event.
  event_callback event_sink();

  const run_options& options_;
  const Cancellation::token& token_;
  const agent_config& first_agent_;
  const llm_service& service_;
  const Tool_registry& registry_;

  const double start_time_;
  tool_mode mode_ = tool_mode::Native;             // resolved: Native or Synthesized
  std::vector<Types::tool_descriptor> tools_sent_;  // replaced by a hand-off's target's
  on_max_tokens_policy truncation_policy_ = on_max_tokens_policy::Continue;
  std::int64_t chunk_limit_ = 0;
  chunk_callback on_chunk_;  // options' on_chunk, under the host lock

  std::atomic<std::int64_t> last_compression_{-1000000};
  std::atomic<std::int64_t> reactive_attempts_{0};
  int unchanged_resends_ = 0;  // truncated answers resent unchanged, in a row

  std::mutex events_m_;  // held while on_event runs
};

// The text of an error for results and log lines that show only its message:
// the message of Invalid_input and Internal, else `otherwise`.
std::string message_or(const Types::error_category& error, const std::string& otherwise);

// The first name of a closed set's JSON form (["Stop"] gives "Stop").
std::string name_of(const Json& form);

}  // namespace vey::Engine::detail
