// Tool-call hooks: checks run before a tool call that may let it pass,
// change its arguments or block it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Hook {

// What a hook is shown. `arguments`: the call's input as changed by the
// hooks before this one. `interactive`: whether a person may be asked at the
// console (the agent loop always passes false).
struct hook_context {
  std::string tool_name;
  std::string tool_call_id;
  Json arguments;
  bool interactive = false;
  bool operator==(const hook_context&) const = default;
};

// Allow: go on unchanged. Block: stop the call for `reason`. Modify: go on
// with `arguments`.
#define VEY_CTORS_hook_decision(C0, C, R, F) \
  C0(Allow)                                  \
  C(Block, F(std::string, reason))           \
  C(Modify, F(Json, arguments))
VEY_VARIANT(hook_decision)

// Called on the thread that runs the tool call; several calls of one batch
// may run at once, so a hook shared between them must be safe for that.
using tool_call_hook = std::function<hook_decision(const hook_context&)>;

// Asks the hooks in order, each seeing the arguments left by the ones
// before. The first Block is answered at once (later hooks are not asked);
// otherwise Modify with the last modified arguments if any hook modified
// them, else Allow. An empty chain answers Allow. What a hook throws passes
// through.
hook_decision run_chain(const std::vector<tool_call_hook>& hooks, const hook_context& context);

}  // namespace vey::Hook
