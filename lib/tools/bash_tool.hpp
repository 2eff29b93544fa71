// The shell tool "bash" as models see it, how its input is read, and the
// handler the built-in table holds until the runtime installs the real
// runner. Pure values and functions; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "core/engine/tool_descriptor.hpp"
#include "core/engine/tool_registry.hpp"
#include "core/workspace/workspace.hpp"
#include "platform/json.hpp"

namespace vey::Bash_tool {

// The timeout of a call whose input gives none (or none above 0).
inline constexpr double default_timeout = 30.0;

// A call's input as the handlers read it.
struct input {
  // The string elements of "argv" in order (others dropped); empty when
  // "argv" is missing or not an array.
  std::vector<std::string> argv;
  // "cwd"; "." when absent or null.
  std::string cwd = ".";
  // "timeout" in seconds; default_timeout when absent, not a number, NaN
  // or not above 0. No upper cap.
  double timeout = default_timeout;
};

// Reads a call's input. Throws std::invalid_argument when "cwd" is present
// and neither a string nor null (the agent loop reports a handler that
// throws as a crashed tool).
input read_input(const Json& json);

}  // namespace vey::Bash_tool

namespace vey::Builtin_tools {

// The descriptor of "bash": description and fixed input schema as models
// see them, timeout 60 s, concurrency limit 4.
const Types::tool_descriptor& bash_tool();

// The "bash" handler of the built-in table before the runner is installed:
// it checks the input against `workspace` and runs nothing. Errors (not
// retryable, no metadata): Invalid_input "Empty argv" / "argv is required";
// the sandbox's refusal / "Invalid cwd: %s"; Internal "bash tool not
// installed" / "Runtime.install_bash_tool must be called first".
tool_handler bash_placeholder_handler(Workspace::t workspace);

}  // namespace vey::Builtin_tools
