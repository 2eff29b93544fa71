// A structured answer at the end of a full agent run.
#include <utility>

#include "core/engine/agent_loop.hpp"
#include "core/engine/structured.hpp"

namespace vey::Engine {

structured_result run_agent_structured(const structured_options& options, const run_options& loop,
                                       const Json& schema, const llm_service& service,
                                       const Cancellation::token& token, const agent_config& agent,
                                       const std::string& user_text, const Tool_registry& registry) {
  // A copy, so the mode and run id can be set without touching the caller's options.
  run_options run = loop;
  run.mode = tool_mode::Auto;
  run.run_id = "unknown";
  auto ran = run_agent(run, token, agent, user_text, service, registry);
  if (!ran) return std::unexpected(std::move(ran.error()));

  // The retry limit and hooks carry over and apply to the closing exchange only; run_agent is not
  // given them.
  structured_options final_request = options;
  final_request.conversation = std::move(ran->conversation);
  // With the tool list emptied, the closing call offers the model no tools. The caller's agent
  // keeps its own.
  agent_config without_tools = agent;
  without_tools.tools.clear();
  return run_structured(final_request, schema, service, token, without_tools, structured_final_request);
}

}  // namespace vey::Engine
