// Internal to the runtime: the steps of creation, close and retrieval that
// reach subsystems built by later parts of the system (shell policy, memory
// tools, vector store, workflows, MCP servers). Each is one function here so
// that those parts have one place to fill; until then each has nothing to do.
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

// Opens the store of the creation options' vector_store_backend; none when
// they name no backend or it fails to open (logged), and none until the
// vector store exists.
std::shared_ptr<Vector_store::t> open_vector_store(const create_options& options);
void close_vector_store(Vector_store::t& store);

// Reloads the stored workflow definitions and suspended runs into the
// runtime's tables, each suspended run with its step's full timeout again.
void reload_workflows(t& runtime);
// Cancels the background workflow runs and approval timers and waits for
// them, so that nothing writes to persistence after it closes.
void stop_workflows(t& runtime);

// Starts the MCP servers of the creation options in order; none until the
// MCP client exists (creation options then carry their configurations).
Result<void> start_mcp_servers(t& runtime, const create_options& options);
// Stops every started MCP server (table order) and publishes
// Mcp_server_stopped for each; a failed stop is logged.
void stop_mcp_servers(t& runtime);

// A document found by retrieval.
struct retrieved_document {
  std::string id;
  std::string content;
};
// The `top_k` documents of `store` nearest to `query`, best first.
Result<std::vector<retrieved_document>> search_vector_store(Vector_store::t& store, const std::vector<double>& query,
                                                            std::int64_t top_k);

}  // namespace vey::Runtime::seams
