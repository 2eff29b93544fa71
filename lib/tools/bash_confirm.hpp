// The confirmation hook of the shell tool: lets a "bash" call go on or
// blocks it, by a configured policy and the answer of a person. A ready
// hook for hosts that register tool-call hooks; nothing attaches it by
// itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/engine/hook.hpp"
#include "core/types/config.hpp"

namespace vey::Bash_confirm {

// Asked with the command text; true lets the call go on.
using ask_fn = std::function<bool(const std::string& command)>;

// For a "bash" call (others are allowed): the decision starts as the
// configured default and each (pattern, policy) pair whose pattern matches
// the compact JSON of the arguments from its first character sets it (the
// last match wins; pairs whose policy is Pattern and patterns that do not
// compile are skipped). Anything but Always allows. Always asks: `ask` with
// the arguments' string member "command" (else their JSON text); without
// `ask`, a context that is not interactive answers no, an interactive one
// writes "Allow bash command? [y/N]: " to standard error and reads a line
// from standard input (yes when it begins with "y" or "Y"; a read error
// other than end of input throws std::runtime_error). No: Block "User denied
// bash command". The hook keeps no state; the console form blocks the
// calling thread while a person answers.
Hook::tool_call_hook make_hook(std::optional<ask_fn> ask, Types::bash_confirm_config config);

}  // namespace vey::Bash_confirm

namespace vey::Cli_util {

// The text without terminal escapes: ESC '[' up to and with the first byte
// from 64 to 126 (the rest of the text when none comes), ESC 'O' and the
// byte after it, ESC and any other byte. A lone ESC at the end stays.
std::string strip_ansi_escapes(std::string_view text);

}  // namespace vey::Cli_util
