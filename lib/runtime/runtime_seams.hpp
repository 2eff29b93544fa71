// Internal to the runtime: the steps of creation and close that reach other
// subsystems (shell policy, memory tools, workflows, MCP servers), one
// function each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace vey::Runtime::seams {

// The default command policy of the shell tool: "Coder".
std::shared_ptr<const Bash_policy::t> default_bash_policy();

// The memory tools ("recall_memory", "remember_memory", "search_history")
// over the memory service and persistence (builtin_memory_tools.cpp).
named_handlers build_memory_tools(const memory_json_service& memory, const persistence_service& persistence);

// Reloads the stored workflow definitions and suspended runs into the
// runtime's tables, each suspended run with its step's full timeout again.
void reload_workflows(t& runtime);
// Cancels the background workflow runs and approval timers and waits for
// them, so that nothing writes to persistence after it closes.
void stop_workflows(t& runtime);

// Starts the MCP servers of the creation options in order (runtime_mcp.cpp).
Result<void> start_mcp_servers(t& runtime, const create_options& options);
// Stops every started MCP server (table order) and publishes
// Mcp_server_stopped for each; a failed stop is logged.
void stop_mcp_servers(t& runtime);

}  // namespace vey::Runtime::seams
