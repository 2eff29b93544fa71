// The typed face of a started MCP server: every operation is one call on the
// server (see mcp_server.hpp for threads and failures); lists decode their
// entries with the wire readers and return one page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/mcp_server.hpp"

namespace vey::Mcp_client {

struct t {
  std::shared_ptr<Mcp_server::t> server;
};

t of_server(std::shared_ptr<Mcp_server::t> server);
const std::shared_ptr<Mcp_server::t>& server(const t& client);
const Mcp_types::server_id& id(const t& client);
const std::string& name(const t& client);
Mcp_types::capabilities capabilities(const t& client);
Mcp_server::status status(const t& client);

// Mcp_server::spawn without a network (an HTTP configuration fails with
// "Mcp_server.spawn: Http_server requires ~net").
Result<t> connect(const Mcp_server::process_manager& process_mgr, const Mcp_server::clock& clock,
                  const Mcp_types::server_config& config);
Result<void> disconnect(const t& client);

// Internal "tools/list: response is not an object", "tools/list: missing
// 'tools' array", or the first failing entry's reader text (likewise for
// resources and prompts).
Result<std::vector<Mcp_types::mcp_tool>> list_tools(const t& client);
Result<std::vector<Mcp_types::mcp_resource>> list_resources(const t& client);
Result<std::vector<Mcp_types::mcp_prompt>> list_prompts(const t& client);
// The server's result JSON, undecoded.
Result<Json> call_tool(const t& client, const std::string& name, const Json& arguments);
Result<Json> read_resource(const t& client, const std::string& uri);
Result<Json> get_prompt(const t& client, const std::string& name, const Types::text_pairs& arguments = {});
Result<Json> ping(const t& client);

}  // namespace vey::Mcp_client
