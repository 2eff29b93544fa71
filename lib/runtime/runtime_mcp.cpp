// The runtime's MCP servers: started at creation, looked up by id, stopped at
// close, and forgotten when a call to one times out.
#include <fmt/format.h>

#include "platform/log.hpp"
#include "runtime/platform_capability.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_seams.hpp"

namespace vey::Runtime {

namespace {

using Types::error_category;
using server_ptr = std::shared_ptr<Mcp_server::t>;

// Reports the first lack it finds in a fixed order: clock, then process manager, then network.
// With an HTTP config listed before a stdio one and neither capability given, the answer is still
// the stdio message.
Result<void> check_capabilities(const create_options& options) {
  auto missing = [](const char* text) { return std::unexpected(error_category::Invalid_input{text}); };
  if (!options.mcp_clock)
    return missing("Runtime.create: ?mcp_servers requires ?mcp_clock (pass the environment's clock)");
  for (const auto& config : options.mcp_servers)
    if (std::holds_alternative<Mcp_types::stdio_server>(config) && !options.mcp_process_mgr)
      return missing(
          "Runtime.create: stdio MCP servers require ?mcp_process_mgr (pass the environment's process manager)");
  for (const auto& config : options.mcp_servers)
    if (std::holds_alternative<Mcp_types::http_server>(config) && !options.mcp_net)
      return missing("Runtime.create: HTTP MCP servers require ?mcp_net (pass the environment's network)");
  return {};
}

// The given process manager, asking the platform whether children can be
// started unless it says so itself.
std::optional<Mcp_server::process_manager> process_manager_of(const create_options& options) {
  auto manager = options.mcp_process_mgr;
  // A callback the caller supplied is kept. An absent manager stays absent, which is fine here
  // because stdio configs without one were already refused.
  if (manager && !manager->unavailable)
    manager->unavailable = []() -> std::optional<std::string> {
      // The platform is asked when the callback is called, not when it is installed; nullopt means
      // children can be started.
      auto a = Capability::detect(Capability::feature::Process_spawning);
      if (auto* no = std::get_if<Capability::availability::Unavailable>(&a)) return no->reason;
      return std::nullopt;
    };
  return manager;
}

// Copies the shared pointers, so servers may leave the table while the caller works through the
// list, and each listed one stays alive until then.
std::vector<server_ptr> started_servers(t& rt) {
  std::vector<server_ptr> servers;
  Types::htbl_iter(rt.mcp_servers, [&](const std::string&, const server_ptr& s) { servers.push_back(s); });
  return servers;
}

// A server whose call timed out was stopped by the call: it leaves the table.
void forget_on_expiry(t& rt, Mcp_server::t& server) {
  // The table owns the server and the server owns this callback, so a strong pointer to the
  // runtime would tie them into a cycle. Once the runtime is gone the callback does nothing.
  server.on_expired = [weak = rt.weak_from_this(), id = Mcp_types::server_id_to_string(server.id)] {
    if (auto runtime = weak.lock()) {
      Types::htbl_remove(runtime->mcp_servers, id);
      publish_event(*runtime, Types::event::Mcp_server_stopped{id});
    }
  };
}

}  // namespace

namespace seams {

Result<void> start_mcp_servers(t& rt, const create_options& options) {
  if (options.mcp_servers.empty()) return {};
  if (auto ok = check_capabilities(options); !ok) return ok;
  const auto process_mgr = process_manager_of(options);
  for (const auto& config : options.mcp_servers) {
    // Dereferencing the clock relies on check_capabilities having refused an empty one.
    auto server = Mcp_server::spawn(process_mgr, options.mcp_net, *options.mcp_clock, config);
    if (server) {
      // Installed before the server enters the table, where others can find it and make a call
      // that times out.
      forget_on_expiry(rt, **server);
      const std::string id = Mcp_types::server_id_to_string(Mcp_server::id(**server));
      Types::htbl_set(rt.mcp_servers, id, *server);
      publish_event(rt, Types::event::Mcp_server_started{id, Mcp_server::name(**server)});
      continue;
    }
    publish_event(rt, Types::event::Mcp_server_failed{Mcp_types::server_name(config), server.error()});
    // Say the second of three configs fails. When continuing on error, the third is still tried
    // and the result is success; otherwise the first is stopped, the third is never spawned and
    // the second's error is returned.
    if (!options.mcp_continue_on_error) {
      stop_mcp_servers(rt);
      return std::unexpected(server.error());
    }
  }
  return {};
}

void stop_mcp_servers(t& rt) {
  for (const auto& server : started_servers(rt)) {
    const std::string id = Mcp_types::server_id_to_string(Mcp_server::id(*server));
    // A failed stop does not end the loop; that server gets a log line in place of the stopped
    // event.
    if (auto stopped = Mcp_server::stop(*server); !stopped)
      Log::error(fmt::format("Runtime.close: MCP server {} stop failed: {}", id,
                             string_of_error_category(stopped.error())));
    else
      publish_event(rt, Types::event::Mcp_server_stopped{id});
  }
}

}  // namespace seams

Result<server_ptr> mcp_server(t& rt, const Mcp_types::server_id& id) {
  const std::string& text = Mcp_types::server_id_to_string(id);
  if (auto server = Types::htbl_get(rt.mcp_servers, text)) return *server;
  return std::unexpected(error_category::Invalid_input{fmt::format("MCP server '{}' not found", text)});
}

}  // namespace vey::Runtime
