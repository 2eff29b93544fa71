/*
 * Turns a call's JSON into argv, cwd and timeout, describes the tool to models, and supplies a
 * handler that stands at its place in the table without running anything. That handler reads input
 * through the same read_input, so malformed calls are refused before it reports that the tool is
 * not installed.
 */
#include "tools/bash_tool.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vey::Bash_tool {

// Starts from the defaults of the struct and overwrites a field only with a usable value, so `{}`
// gives an empty argv, "." and 30 seconds.
input read_input(const Json& json) {
  input in;
  if (const Json* argv = json.find("argv"); argv && argv->is_array())
    for (const Json& a : argv->as_array())
      if (a.is_string()) in.argv.push_back(a.as_string());
  if (const Json* cwd = json.find("cwd"); cwd && !cwd->is_null()) {
    // Not replaced by the default, which would point the command at a directory the call did not
    // name.
    if (!cwd->is_string()) throw std::invalid_argument("bash: \"cwd\" must be a string");
    in.cwd = cwd->as_string();
  }
  if (const Json* t = json.find("timeout"); t && t->is_number()) {
    const double s = t->number_as_double();
    // The schema's minimum admits 0, which ends here as the 30 second default; 0.5 is kept as
    // given.
    if (!std::isnan(s) && s > 0) in.timeout = s;
  }
  return in;
}

}  // namespace vey::Bash_tool

namespace vey::Builtin_tools {

namespace {

// The raw strings need the delimiter j: the description of argv contains a closing parenthesis
// followed by a quote, which would end a plain raw string.
Json bash_schema() {
  return Json::parse(
             R"j({"type":"object","properties":{)j"
             R"j("argv":{"type":"array","items":{"type":"string"},"description":"argv to execute (NOT a shell string)"},)j"
             R"j("cwd":{"type":"string","description":"Working directory (relative to workspace root, or absolute path under workspace root). Default: ."},)j"
             R"j("timeout":{"type":"number","description":"Max seconds; default = 30","minimum":0.0}},)j"
             R"j("required":["argv"]})j")
      .value();
}

Types::handler_result error(Types::error_category category, std::string message) {
  return Types::handler_result::Error{std::move(category), std::move(message), false, {}};
}

}  // namespace

const Types::tool_descriptor& bash_tool() {
  static const Types::tool_descriptor descriptor{
      .name = "bash",
      .description =
          "Execute a system command (e.g. git, npm, docker, make). Use dedicated tools (read, write, ls) for file "
          "operations. Input: {\"argv\": [\"git\", \"status\"], \"timeout\": 30, \"cwd\": \"src\"}. Subject to "
          "Bash_policy and Bash_blacklist. Output: {\"stdout\": \"...\", \"stderr\": \"...\", \"exit_code\": 0, "
          "\"duration\": 0.12, \"truncated\": false}.",
      .input_schema = bash_schema(),
      .output_schema = std::nullopt,
      .timeout = 60.0,
      .concurrency_limit = 4,
      .progress_callback = {},
      .cache_control = std::nullopt,
  };
  return descriptor;
}

tool_handler bash_placeholder_handler(Workspace::t workspace) {
  // The handler owns its copy of the workspace, so it may outlive the caller's.
  return [workspace = std::move(workspace)](const Json& json, const Cancellation::token&) -> Types::handler_result {
    const auto in = Bash_tool::read_input(json);
    if (in.argv.empty()) return error(Types::error_category::Invalid_input{"Empty argv"}, "argv is required");
    // Admission serves only as a check here; the admitted path is not used.
    if (auto admitted = Workspace::admit(workspace, in.cwd); !admitted)
      return error(admitted.error(), "Invalid cwd: " + in.cwd);
    return error(Types::error_category::Internal{"bash tool not installed"},
                 "Runtime.install_bash_tool must be called first");
  };
}

}  // namespace vey::Builtin_tools
