/*
 * Turns client calls into method calls on a server object held by shared pointer. A client is made
 * either by spawning a server or by wrapping an existing one, and the pointer must not be null
 * because the operations dereference it. List requests share one template that checks the reply's
 * shape before decoding it, while the remaining requests pass the call's result through unchanged.
 * Copies of a client share one server, so disconnecting through one copy stops it for the others
 * as well.
 */
#include "mcp/mcp_client.hpp"

namespace vey::Mcp_client {

namespace {

using Types::error_category;

// An error from the call itself is passed on unchanged, while a reply of the wrong shape becomes
// an Internal error that names the method and, if the array is missing, its key. The reader must
// return a value or an error text for a single entry.
template <class T, class Reader>
Result<std::vector<T>> list(const t& client, std::string_view method, std::string_view key, Reader read) {
  auto result = Mcp_server::call_method(*client.server, method, Json::object());
  if (!result) return std::unexpected(result.error());
  if (!result->is_object())
    return std::unexpected(error_category::Internal{std::string(method) + ": response is not an object"});
  const Json* entries = result->find(key);
  if (!entries || !entries->is_array())
    return std::unexpected(
        error_category::Internal{std::string(method) + ": missing '" + std::string(key) + "' array"});
  std::vector<T> out;
  out.reserve(entries->size());
  for (const Json& entry : entries->as_array()) {
    auto value = read(entry);
    // One bad entry discards the whole list: if the second of three tools cannot be read, the
    // caller gets that entry's error and not the other two tools.
    if (!value) return std::unexpected(error_category::Internal{value.error()});
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

t of_server(std::shared_ptr<Mcp_server::t> server) { return t{std::move(server)}; }
// The reference points into the client passed in, so it must not outlive that client; copy the
// pointer to keep the server alive for longer.
const std::shared_ptr<Mcp_server::t>& server(const t& client) { return client.server; }
const Mcp_types::server_id& id(const t& client) { return Mcp_server::id(*client.server); }
const std::string& name(const t& client) { return Mcp_server::name(*client.server); }
Mcp_types::capabilities capabilities(const t& client) { return Mcp_server::capabilities(*client.server); }
Mcp_server::status status(const t& client) { return Mcp_server::current_status(*client.server); }

Result<t> connect(const Mcp_server::process_manager& process_mgr, const Mcp_server::clock& clock,
                  const Mcp_types::server_config& config) {
  auto server = Mcp_server::spawn(process_mgr, std::nullopt, clock, config);
  if (!server) return std::unexpected(server.error());
  return of_server(std::move(*server));
}

Result<void> disconnect(const t& client) { return Mcp_server::stop(*client.server); }

Result<std::vector<Mcp_types::mcp_tool>> list_tools(const t& client) {
  return list<Mcp_types::mcp_tool>(client, Mcp_types::method_tools_list, "tools", &Mcp_types::tool_of_json);
}

Result<std::vector<Mcp_types::mcp_resource>> list_resources(const t& client) {
  return list<Mcp_types::mcp_resource>(client, Mcp_types::method_resources_list, "resources",
                                       &Mcp_types::resource_of_json);
}

Result<std::vector<Mcp_types::mcp_prompt>> list_prompts(const t& client) {
  return list<Mcp_types::mcp_prompt>(client, Mcp_types::method_prompts_list, "prompts", &Mcp_types::prompt_of_json);
}

Result<Json> call_tool(const t& client, const std::string& name, const Json& arguments) {
  return Mcp_server::call_method(*client.server, Mcp_types::method_tools_call,
                                 Json::object({{"name", name}, {"arguments", arguments}}));
}

Result<Json> read_resource(const t& client, const std::string& uri) {
  return Mcp_server::call_method(*client.server, Mcp_types::method_resources_read, Json::object({{"uri", uri}}));
}

Result<Json> get_prompt(const t& client, const std::string& name, const Types::text_pairs& arguments) {
  Json args = Json::object();
  // Prompt arguments are text pairs, so a value such as 3 travels as the string "3". Without
  // arguments an empty object is sent, not a missing key.
  for (const auto& [k, v] : arguments) args.push_back(k, Json(v));
  return Mcp_server::call_method(*client.server, Mcp_types::method_prompts_get,
                                 Json::object({{"name", name}, {"arguments", std::move(args)}}));
}

Result<Json> ping(const t& client) {
  return Mcp_server::call_method(*client.server, Mcp_types::method_ping, Json::object());
}

}  // namespace vey::Mcp_client
