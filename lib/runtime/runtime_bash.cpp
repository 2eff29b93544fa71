/*
 * Builds handlers for the bash tool from the runtime's policy and publish settings plus process,
 * clock and file services supplied by the caller, and installs them once per runtime. Installation
 * stores a builder that can make a handler for any workspace, and puts a handler for the runtime's
 * own workspace into the tool registry.
 */
#include <utility>

#include "runtime/platform_capability.hpp"
#include "runtime/runtime.hpp"
#include "tools/bash_tool.hpp"

namespace vey::Runtime {

tool_handler make_bash_handler(const t& rt, const Workspace::t& workspace,
                               std::shared_ptr<Bash_runner::process_manager> processes,
                               std::shared_ptr<Bash_runner::clock> clock,
                               std::shared_ptr<Bash_runner::file_system> files) {
  return Bash_runner::make_handler(Bash_runner::config{
      .policy = rt.bash_policy,
      .workspace = workspace,
      .publish = rt.publish,
      .processes = std::move(processes),
      .time = std::move(clock),
      .files = std::move(files),
      .spawn_unavailable = []() -> std::optional<std::string> {
        // Detection runs each time the callback is invoked, not when the handler is built. An
        // empty result means spawning was not reported unavailable.
        auto a = Capability::detect(Capability::feature::Process_spawning);
        if (auto* no = std::get_if<Capability::availability::Unavailable>(&a)) return no->reason;
        return std::nullopt;
      },
      .environment = {},
  });
}

Result<void> install_bash_tool(t& rt, std::shared_ptr<Bash_runner::process_manager> processes,
                               std::shared_ptr<Bash_runner::clock> clock,
                               std::shared_ptr<Bash_runner::file_system> files) {
  using Types::error_category;
  // An early answer only: it does not claim the flag, so the argument checks below can still fail
  // and leave a later call free to install.
  if (rt.bash_tool_installed.load()) return std::unexpected(error_category::Invalid_input{"bash tool already installed"});
  if (!processes)
    return std::unexpected(error_category::Invalid_input{
        "install_bash_tool requires ?process_mgr: pass the process manager of the event loop's environment"});
  if (!files)
    return std::unexpected(error_category::Invalid_input{
        "install_bash_tool requires ?fs: pass the file system of the event loop's environment"});
  // exchange sets the flag and returns its old value in one step, so if two callers both pass the
  // first check, just one sees false and goes on.
  if (rt.bash_tool_installed.exchange(true))
    return std::unexpected(error_category::Invalid_input{"bash tool already installed"});
  // The shared pointers are captured by copy, so the stored builder keeps these services alive
  // after this call returns.
  rt.bash_tool_builder.set([processes, clock, files](const t& runtime, const Workspace::t& workspace) {
    return make_bash_handler(runtime, workspace, processes, clock, files);
  });
  rt.tool_registry.replace(Builtin_tools::bash_tool().name, make_bash_handler(rt, rt.workspace, processes, clock, files));
  return {};
}

}  // namespace vey::Runtime
