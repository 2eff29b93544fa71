// Middleware chains and the execution of one tool call.
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/engine/tool_execution.hpp"
#include "core/engine/validation.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vey::Engine {

namespace {

using H = Types::handler_result;

// Folds the hooks that `pick` selects over `value`, in list order.
template <class T, class Pick>
T fold(const std::vector<middleware>& chain, T value, Pick pick) {
  for (const auto& m : chain) {
    const auto& hook = pick(m);
    if (!hook) continue;
    if (auto replaced = hook(value)) value = std::move(*replaced);
  }
  return value;
}

H schema_error(const Types::error_category& e) {
  const auto* invalid = std::get_if<Types::error_category::Invalid_input>(&e);
  return H::Error{e, invalid ? "Schema mismatch: " + invalid->message : "Schema validation failed", false, {}};
}

void report(const Types::tool_descriptor& descriptor, const progress_callback& on_progress, const std::string& text) {
  if (descriptor.progress_callback) descriptor.progress_callback(text);
  if (on_progress) on_progress(text);
}

const char* outcome_word(const H& result) {
  if (std::holds_alternative<H::Success>(result)) return "succeeded";
  if (std::holds_alternative<H::Error>(result)) return "failed";
  if (std::holds_alternative<H::Handoff>(result)) return "handoff";
  return "approval required";
}

H crash_result(const std::string& name, const std::string& what) {
  Log::error(fmt::format("[engine] tool {} raised: {}", name, what));
  return H::Error{Types::error_category::Internal{fmt::format("tool {} raised: {}", name, what)},
                  "Tool handler crashed: " + what, false, {}};
}

H timeout_result(const std::string& name, double seconds) {
  Log::warn(fmt::format("[engine] tool {} timed out after {:g}s", name, seconds));
  return H::Error{Types::error_category::Timeout{},
                  fmt::format("Tool '{}' exceeded tool_timeout of {:g}s", name, seconds),
                  true,
                  {{"tool_timeout_seconds", Json(seconds)}, {"tool", Json(name)}}};
}

// The handler on a thread of the token's scope, raced against the deadline
// and the token's flag. The inner wait never ends on its own: the outer race
// ends it, and then leaves the handler behind instead of waiting for it, so
// a host callback that cannot stop delays nothing but its own thread. The
// handler gets a token of its own, flagged when it loses, besides its stop
// token.
H run_with_deadline(const Cancellation::token& token, const Types::tool_descriptor& descriptor,
                    const tool_handler& handler, const Json& arguments, double seconds) {
  const auto forever = duration_from_seconds(std::numeric_limits<double>::infinity());
  const Cancellation::token call_token = Cancellation::create_token(token.scope());
  auto outcome = Cancellation::with_timeout(seconds, token, [&](const Cancellation::token&) {
    return with_timeout_nowait(token.scope(), forever,
                               [handler, arguments, call_token] { return handler(arguments, call_token); });
  });
  if (outcome && *outcome) return std::move(**outcome);
  Cancellation::request_cancel(call_token);
  if (!outcome && outcome.error() == Cancellation::timeout_error::Cancelled)
    return H::Error{Types::error_category::Timeout{}, fmt::format("Tool '{}' cancelled", descriptor.name), false, {}};
  return timeout_result(descriptor.name, seconds);
}

// Tool execution is where a handler's failure, cancellation included, turns
// into the model's answer; only the host's stream stop passes.
H run_handler(const Cancellation::token& token, const Types::tool_descriptor& descriptor, const tool_handler& handler,
              const Json& arguments, std::optional<double> tool_timeout) {
  try {
    if (!tool_timeout) return handler(arguments, token);
    return run_with_deadline(token, descriptor, handler, arguments, *tool_timeout);
  } catch (const Stream_cancelled&) {
    throw;
  } catch (...) {
    return crash_result(descriptor.name, Text::current_exception_text());
  }
}

}  // namespace

Types::conversation apply_before_llm(const std::vector<middleware>& chain, Types::conversation conversation) {
  return fold(chain, std::move(conversation), [](const middleware& m) -> auto& { return m.before_llm; });
}

Types::llm_response apply_after_llm(const std::vector<middleware>& chain, Types::llm_response response) {
  return fold(chain, std::move(response), [](const middleware& m) -> auto& { return m.after_llm; });
}

Types::tool_call apply_before_tool(const std::vector<middleware>& chain, Types::tool_call call) {
  return fold(chain, std::move(call), [](const middleware& m) -> auto& { return m.before_tool; });
}

Types::handler_result apply_after_tool(const std::vector<middleware>& chain, const Types::tool_call& call,
                                       Types::handler_result result) {
  for (const auto& m : chain) {
    if (!m.after_tool) continue;
    if (auto replaced = m.after_tool(call, result)) result = std::move(*replaced);
  }
  return result;
}

Types::handler_result apply_on_error(
    const std::vector<middleware>& chain, const Types::conversation& conversation, const Types::error_category& error,
    const std::function<Types::handler_result(const Types::error_category&)>& fallback) {
  for (const auto& m : chain) {
    if (!m.on_error) continue;
    if (auto answer = m.on_error(conversation, error)) return std::move(*answer);
  }
  return fallback(error);
}

std::optional<Types::tool_descriptor> find_tool(const agent_config& agent, std::string_view name) {
  return Tool_registry::find_descriptor(agent.tools, name);
}

Types::handler_result execute_tool(const Cancellation::token& token, const Types::tool_descriptor& descriptor,
                                   const tool_handler& handler, const Json& input, const std::vector<middleware>& chain,
                                   const progress_callback& on_progress, const std::string& tool_call_id,
                                   std::optional<double> tool_timeout) {
  const std::string& name = descriptor.name;
  // 1. Input check.
  if (auto ok = Validation::validate_tool_input_result(descriptor.input_schema, input); !ok)
    return schema_error(ok.error());
  // 2. Progress and before_tool hooks.
  report(descriptor, on_progress, fmt::format("Starting tool {}", name));
  const Types::tool_call call = apply_before_tool(chain, Types::tool_call{tool_call_id, name, input});
  // 3-5. The handler, with the arguments the hooks left, checked again when
  // they changed.
  H result = [&]() -> H {
    if (!(call.arguments == input)) {
      if (auto ok = Validation::validate_tool_input_result(descriptor.input_schema, call.arguments); !ok)
        return schema_error(ok.error());
    }
    return run_handler(token, descriptor, handler, call.arguments, tool_timeout);
  }();
  // 6. Output check.
  if (const auto* success = std::get_if<H::Success>(&result); success && descriptor.output_schema) {
    if (auto ok = Validation::validate_tool_input_result(*descriptor.output_schema, success->value); !ok) {
      result = H::Error{ok.error(), fmt::format("Tool '{}' output failed schema validation", name), false,
                        {{"output_schema_violation", Json(true)}}};
    }
  }
  // 7. Progress by kind and after_tool hooks.
  report(descriptor, on_progress, fmt::format("Tool {} {}", name, outcome_word(result)));
  return apply_after_tool(chain, call, std::move(result));
}

}  // namespace vey::Engine
