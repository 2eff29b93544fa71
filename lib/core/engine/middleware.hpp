// The hooks an agent's configuration wraps around its model calls and tool
// calls. Plain data; the chains that apply them belong to the agent loop.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/tools.hpp"

namespace vey::Engine {

// Each hook is optional (an empty function); a hook that answers nullopt
// leaves the value unchanged. Hooks are called on the thread running the
// model call or the tool call; parallel tool calls may call the tool hooks
// of one middleware at once.
struct middleware {
  std::string name;
  // The conversation about to be sent -> a replacement.
  std::function<std::optional<Types::conversation>(const Types::conversation&)> before_llm;
  // The model's answer -> a replacement.
  std::function<std::optional<Types::llm_response>(const Types::llm_response&)> after_llm;
  // The tool call about to run -> a replacement.
  std::function<std::optional<Types::tool_call>(const Types::tool_call&)> before_tool;
  // A tool call and its result -> a replacement result.
  std::function<std::optional<Types::handler_result>(const Types::tool_call&, const Types::handler_result&)>
      after_tool;
  // The conversation and the error of a failed model call -> what the loop
  // does about it.
  std::function<std::optional<Types::handler_result>(const Types::conversation&, const Types::error_category&)>
      on_error;
};

}  // namespace vey::Engine
