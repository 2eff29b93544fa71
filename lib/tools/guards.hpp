// Guard middleware for what flows between the model and the tools: prompt
// injection phrases neutralised in tool results, personal data masked, and
// tool calls with non-object arguments repaired. Ready values for hosts that
// build agent definitions; nothing attaches them by itself.
//
// Threads: the middleware values may be shared by the runs of a runtime and
// their hooks called from several threads at once ("validation" guards its
// table with a mutex; the others keep no state).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/middleware.hpp"
#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Sanitize_tool_output {

// Replace: every occurrence becomes `text`; Tag: a text with any occurrence
// becomes one fixed notice; Block_all: every text is blocked.
#define VEY_CTORS_action(C0, C, R, F) \
  C(Replace, F(std::string, text))    \
  C0(Tag)                             \
  C0(Block_all)
VEY_VARIANT(action)
#undef VEY_CTORS_action

struct config {
  // Plain texts, matched in any ASCII letter case.
  std::vector<std::string> patterns;
  Sanitize_tool_output::action action;
};

// "ignore previous", "ignore all previous", "you are now", "system:", "new
// instructions", "disregard"; Replace "[SANITIZED]".
const config& default_config();

// "sanitize_tool_output": an after-tool hook. A Success has every string of
// its value sanitised (answered only when that changes it; a blocked string
// becomes "[SANITIZED: blocked by injection filter]"); an Error has its
// message sanitised (blocked: "[SANITIZED: error message blocked by
// injection filter]"); other results pass.
Engine::middleware sanitize_tool_output(const config& c = default_config());

// Whether `pattern` occurs in `text`, ASCII letters compared without case.
bool has_injection_pattern(std::string_view text, std::string_view pattern);
bool contains_injection(const std::vector<std::string>& patterns, std::string_view text);
// The text after the action: Replace rewrites each pattern in list order
// (the replacement inserted literally; an empty pattern replaces nothing);
// Tag answers "[SANITIZED-OUTPUT: prompt injection detected and removed]"
// when any pattern occurs; Block_all answers nothing.
std::optional<std::string> apply_action(const std::vector<std::string>& patterns, const action& a,
                                        std::string_view text);
// Every string of the value through apply_action, keys and order kept.
Json sanitize_json(const std::vector<std::string>& patterns, const action& a, const Json& value);

}  // namespace vey::Sanitize_tool_output

namespace vey::Pii_mask {

// E-mail addresses, telephone numbers, social-security numbers and card
// numbers, in the system's dialect.
const std::vector<std::string>& default_patterns();
inline constexpr std::string_view default_replacement = "[REDACTED]";

// "pii_mask": masks the text blocks of every message sent to the model, the
// model's text, tool arguments and tool results (Success values and Error
// messages). Each hook answers only what it changed, except before-model,
// which always answers the masked conversation. Patterns are compiled on
// every use; an invalid pattern or replacement makes the hook throw
// std::invalid_argument.
Engine::middleware pii_mask(std::vector<std::string> patterns = default_patterns(),
                            std::string replacement = std::string(default_replacement));

// Each pattern in order replaces its matches (left to right) by the
// replacement template ("\0".."\9" a group's text, "\\" a backslash); later
// patterns see earlier replacements. Throws std::invalid_argument for an
// invalid pattern or template.
std::string mask_string(const std::vector<std::string>& patterns, std::string_view replacement,
                        std::string_view text);
// Every string of the value masked, keys and order kept.
Json mask_json(const std::vector<std::string>& patterns, std::string_view replacement, const Json& value);

}  // namespace vey::Pii_mask

namespace vey::Arg_validation {

// "validation": an answer with neither text nor tool calls gets the text ""
// (logged "Validation: LLM response missing both text and tool_calls", at
// error level when strict, else warning). A tool call whose arguments are
// not an object runs with {}: not strict, logged "Validation: tool '%s' args
// not a JSON object, fixing"; strict, its result is then replaced by Error
// {Invalid_input "Tool arguments must be a JSON object"; "Tool '%s'
// received non-object arguments"}. The ids of such calls are kept, under a
// mutex, from before the tool runs until after it.
Engine::middleware validation(bool strict = false);

}  // namespace vey::Arg_validation
