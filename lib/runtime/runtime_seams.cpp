/*
 * Gives steps of creation, close and retrieval bodies that need no subsystem behind them: opening
 * a vector store yields none, searching one is refused with an error, and starting MCP servers
 * succeeds without reading the options.
 */
#include "runtime/runtime_seams.hpp"

#include "tools/bash_policy.hpp"

namespace vey::Runtime::seams {

std::shared_ptr<const Bash_policy::t> default_bash_policy() {
  // Built once, on the first call, even when several threads arrive together.
  static const auto coder = std::make_shared<const Bash_policy::t>(Bash_policy::coder());
  return coder;
}

std::shared_ptr<Vector_store::t> open_vector_store(const create_options&) { return nullptr; }

// No store can be opened yet, so neither of these is ever reached.
void close_vector_store(Vector_store::t&) {}
Result<std::vector<retrieved_document>> search_vector_store(Vector_store::t&, const std::vector<double>&,
                                                            std::int64_t) {
  return std::unexpected(Types::error_category::Internal{"vector store search is not available"});
}

Result<void> start_mcp_servers(t&, const create_options&) { return {}; }

void stop_mcp_servers(t&) {}

}  // namespace vey::Runtime::seams
