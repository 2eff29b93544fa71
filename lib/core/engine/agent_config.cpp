/*
 * Maps descriptor text to the loop's policy enums by exact comparison; one reader falls back to
 * Fail, the other returns an error quoting the unmatched text.
 */
#include "core/engine/agent_config.hpp"

namespace vey::Engine {

early_stopping_method early_stopping_method_of_text(std::string_view text) {
  return text == "Generate" || text == "generate" ? early_stopping_method::Generate : early_stopping_method::Fail;
}

std::expected<on_max_tokens_policy, std::string> on_max_tokens_of_text(std::string_view text) {
  // Nothing is trimmed or case-folded: "RETRY" matches no line here and becomes the error.
  if (text == "retry" || text == "Retry") return on_max_tokens_policy::Retry;
  if (text == "continue" || text == "Continue") return on_max_tokens_policy::Continue;
  if (text == "return_partial" || text == "Return_partial") return on_max_tokens_policy::Return_partial;
  return std::unexpected("Unknown on_max_tokens value: " + std::string(text) +
                         " (expected retry|continue|return_partial)");
}

}  // namespace vey::Engine
