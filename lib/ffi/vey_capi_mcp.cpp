// The MCP handlers: a host's server id checked, the runtime's started server
// looked up, its tools listed.
#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "mcp/mcp_client.hpp"
#include "runtime/runtime.hpp"

namespace vey::Vey_capi {

namespace {

// The error reply of an error category: its compact JSON, no prefix.
std::string category_reply(const Types::error_category& error) {
  return error_json(Types::error_category_to_json(error).dump());
}

// Runs f(server) on the worker for the started server named by `server_id`.
template <class F>
std::optional<std::string> with_server(int runtime_id, const std::string& server_id, F f) {
  if (!get_state(runtime_id)) return error_json("Invalid runtime handle");
  return dispatch(runtime_id, [&, f = std::move(f)](worker& w) {
    auto reply = capture([&]() -> std::string {
      auto id = Mcp_types::server_id_of_string(server_id);
      if (!id) return category_reply(id.error());
      auto server = Runtime::mcp_server(w.runtime(), *id);
      if (!server) return category_reply(server.error());
      return f(*server);
    });
    return reply ? std::move(*reply) : error_json(reply.error());
  });
}

}  // namespace

std::optional<std::string> do_mcp_server(int runtime_id, const std::string& server_id) {
  return with_server(runtime_id, server_id,
                     [](const auto&) -> std::string { return R"({"status": "ok", "note": "mcp_server connected"})"; });
}

std::optional<std::string> do_mcp_list_tools(int runtime_id, const std::string& server_id) {
  return with_server(runtime_id, server_id, [](const std::shared_ptr<Mcp_server::t>& server) -> std::string {
    auto tools = Mcp_client::list_tools(Mcp_client::of_server(server));
    if (!tools) return category_reply(tools.error());
    std::string names;
    for (const auto& tool : *tools) {
      if (!names.empty()) names += ',';
      names += R"({"name":")" + json_escape(tool.name) + "\"}";
    }
    return R"({"tools":[)" + names + "]}";
  });
}

}  // namespace vey::Vey_capi
