#include "runtime/runtime_seams.hpp"

namespace vey::Runtime::seams {

std::shared_ptr<const Bash_policy::t> default_bash_policy() { return nullptr; }

void reload_workflows(t&) {}

Result<void> start_mcp_servers(t&, const create_options&) { return {}; }

void stop_mcp_servers(t&) {}

}  // namespace vey::Runtime::seams
