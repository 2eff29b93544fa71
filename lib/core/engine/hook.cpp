/*
 * Folds a chain of hooks into one decision, carrying modified arguments from each hook to the
 * next.
 */
#include "core/engine/hook.hpp"

#include <optional>
#include <variant>

namespace vey::Hook {

hook_decision run_chain(const std::vector<tool_call_hook>& hooks, const hook_context& context) {
  std::optional<Json> modified;
  for (const auto& hook : hooks) {
    hook_context shown = context;
    if (modified) shown.arguments = *modified;
    hook_decision d = hook(shown);
    // Arguments modified by earlier hooks are dropped here, since a blocked call has no use for
    // them.
    if (auto* block = std::get_if<hook_decision::Block>(&d)) return *block;
    if (auto* modify = std::get_if<hook_decision::Modify>(&d)) modified = std::move(modify->arguments);
  }
  if (modified) return hook_decision::Modify{std::move(*modified)};
  return hook_decision::Allow{};
}

}  // namespace vey::Hook
