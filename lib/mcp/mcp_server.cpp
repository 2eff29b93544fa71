/*
 * Takes one MCP server from its configuration to Ready and down again. spawn opens the transport,
 * runs the handshake through exchange and records the outcome. call_method uses the same exchange
 * under its own time limit and stops the server when that runs out. stop closes the transport
 * before it waits for the child, because closing is what ends an exchange in progress. Status and
 * capabilities change under fields_mutex, while id, name and pid are written during spawn and read
 * without a lock.
 */
#include "mcp/mcp_server.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vey::Mcp_server {

namespace {

using Types::error_category;

// Process-wide: ids stay unique across runtimes for the life of the process.
std::atomic<std::int64_t> sequence{0};

// Takes fields_mutex itself, so the caller must not already hold it.
void set_status(t& server, status s) {
  std::lock_guard lock(server.fields_mutex);
  server.status_ = std::move(s);
}

std::string transport_description(const t& server) {
  return server.pid ? fmt::format("pid {}", *server.pid) : "http";
}

error_category error_of_answer(const Mcp_types::jsonrpc_error& e) {
  std::string text = fmt::format("MCP server returned error {}: {}", e.code, e.message);
  switch (e.code) {
    case -32700:
    case -32600:
    case -32601:
    case -32602:
      return error_category::Invalid_input{std::move(text)};
    default:
      break;
  }
  // Both ends belong to the range: -32000 and -32099 give External_failure, while -32603 lies in
  // neither group and ends as Internal.
  if (e.code >= -32099 && e.code <= -32000) return error_category::External_failure{std::move(text)};
  return error_category::Internal{std::move(text)};
}

// fetch_add gives the value before the increment, so initialize goes out with id 0 and the first
// call after it with id 1. Null params become an empty optional, not a JSON null.
Mcp_types::jsonrpc_request make_request(t& server, std::string_view method, const Json& params) {
  return Mcp_types::jsonrpc_request{server.next_id.fetch_add(1), std::string(method),
                                    params.is_null() ? std::nullopt : std::optional<Json>(params)};
}

// One request and its answer, holding the exchange lock throughout.
Result<Json> exchange(t& server, std::string_view method, const Json& params) {
  return server.exchange_lock.with_read([&]() -> Result<Json> {
    // The id is drawn inside the lock, so requests reach the transport in the order of their ids.
    auto response = server.transport.request(make_request(server, method, params));
    if (!response) return std::unexpected(response.error());
    if (auto* result = std::get_if<Json>(&response->outcome)) return std::move(*result);
    return std::unexpected(error_of_answer(std::get<Mcp_types::jsonrpc_error>(response->outcome)));
  });
}

Result<void> open_transport(t& server, const std::optional<process_manager>& process_mgr,
                            const std::optional<network>& net, const Mcp_types::server_config& config) {
  if (const auto* http = std::get_if<Mcp_types::http_server>(&config)) {
    if (!net) return std::unexpected(error_category::Invalid_input{"Mcp_server.spawn: Http_server requires ~net"});
    server.http_transport = Mcp_transport_http::create(http->url, *net, http->headers);
    server.transport = Mcp_transport_http::to_transport(server.http_transport);
    return {};
  }
  const auto& stdio = std::get<Mcp_types::stdio_server>(config);
  if (!process_mgr)
    return std::unexpected(error_category::Invalid_input{"Mcp_server.spawn: Stdio_server requires ~process_mgr"});
  auto started = Mcp_transport_stdio::spawn_with(*process_mgr, stdio.command, stdio.args, stdio.env, stdio.cwd);
  if (!started) return std::unexpected(started.error());
  server.transport = Mcp_transport_stdio::to_transport(started->transport);
  server.child = std::move(started->child);
  // Copied out so that transport_description and pid() need not ask the child; it stays empty for
  // HTTP.
  server.pid = server.child->pid();
  return {};
}

// Probes every poll_interval, up to `seconds`, until nothing is left of the
// child and its group. A child still running wakes the wait as it exits.
bool gone_within(Process::Child& child, double seconds) {
  const auto until = *Process::deadline_after(seconds);
  while (!child.gone()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    // The last step shrinks to what is left: with 0.02 s to go the wait is 0.02 s, not 0.05 s.
    const auto step = std::min<std::chrono::nanoseconds>(left, duration_from_seconds(poll_interval));
    // Once the child has exited there is no exit left to wait for, yet its group may live on, so
    // the loop sleeps between probes. The empty stop tokens keep a caller's cancellation from
    // cutting the wait short.
    if (child.exited())
      sleep_for(std::stop_token{}, step);
    else
      (void)child.wait_exited(std::chrono::steady_clock::now() + step, std::stop_token{});
  }
  return true;
}

// End of input first; SIGTERM to what is left after stop_wait, SIGKILL after
// stop_wait more. The child's pid is signalled as well as its group, since
// the child may have left the group.
void end_child(Process::Child& child) {
  // Counts on stop having closed the transport just before. Each of the three waits lasts up to 2
  // s, so a stubborn child can hold the caller for about 6 s.
  if (gone_within(child, stop_wait)) return;
  child.signal_group(SIGTERM);
  if (gone_within(child, stop_wait)) return;
  child.signal_group(SIGKILL);
  (void)gone_within(child, stop_wait);
}

}  // namespace

Json build_initialize_params() {
  return Json::object({{"protocolVersion", std::string(Mcp_types::protocol_version)},
                       {"capabilities", Json::object()},
                       {"clientInfo", Json::object({{"name", std::string(client_name)},
                                                    {"version", std::string(client_version)}})}});
}

Mcp_types::capabilities extract_capabilities(const Json& result) {
  const Json* caps = result.is_object() ? result.find("capabilities") : nullptr;
  if (!caps || !caps->is_object()) return {};
  // Capabilities that cannot be read count as none; they do not fail the handshake.
  return Mcp_types::capabilities_of_json(*caps).value_or(Mcp_types::capabilities{});
}

std::string string_of_category(const error_category& error) {
  Json form = Types::error_category_to_json(error);
  // The JSON form is an array of the name and, for categories that carry one, the message: a lone
  // name is given bare, a pair as name(message).
  const auto& parts = form.as_array();
  if (parts.size() < 2) return parts.front().as_string();
  return parts[0].as_string() + "(" + parts[1].as_string() + ")";
}

Result<std::shared_ptr<t>> spawn(const std::optional<process_manager>& process_mgr, const std::optional<network>& net,
                                 const clock& clock, const Mcp_types::server_config& config) {
  const std::string& name = Mcp_types::server_name(config);
  // The name is checked before a number is drawn, so a bad name uses none up; a transport that
  // fails to open does.
  auto valid = Mcp_types::server_id_of_string(name);
  if (!valid) return std::unexpected(valid.error());
  auto server = std::make_shared<t>();
  // The added 1 makes numbering start at 1: the first server, if named files, becomes files#1.
  server->id = Mcp_types::server_id_with_suffix(*valid, fmt::format("#{}", sequence.fetch_add(1) + 1));
  server->name = name;
  server->sleep = clock;
  if (auto opened = open_transport(*server, process_mgr, net, config); !opened)
    return std::unexpected(opened.error());

  const double timeout = Mcp_types::server_startup_timeout(config);
  // Calls exchange directly instead of call_method, so the start-up timeout applies here, not
  // request_timeout, and on_expired stays out of it.
  Result<Json> handshake = race(
      [&]() -> Result<Json> { return exchange(*server, Mcp_types::method_initialize, build_initialize_params()); },
      [&]() -> Result<Json> {
        clock.sleep(timeout);
        return std::unexpected(error_category::Timeout{});
      });
  if (!handshake) {
    Log::warn(fmt::format("MCP server {} ({}) handshake failed: {}", name, transport_description(*server),
                          string_of_category(handshake.error())));
    (void)stop(*server);
    // Must follow stop, which sets Stopped; the other way round the reason for the failure would
    // be overwritten.
    set_status(*server, Failed{handshake.error()});
    return std::unexpected(handshake.error());
  }
  auto caps = extract_capabilities(*handshake);
  {
    // Both fields change under one lock, so a reader who has seen Ready then gets the final
    // capabilities.
    std::lock_guard lock(server->fields_mutex);
    server->capabilities_ = caps;
    server->status_ = Ready{caps};
  }
  Log::info(fmt::format("MCP server {} ({}) ready: tools={} resources={} prompts={}", name,
                        transport_description(*server), caps.tools, caps.resources, caps.prompts));
  (void)notify(*server, Mcp_types::method_initialized, Json::object());
  // The result of the notification is dropped, so a failure to send it does not fail the spawn.
  return server;
}

Result<Json> call_method(t& server, std::string_view method, const Json& params) {
  // The wait for the exchange lock runs inside the limit too, so a call queued behind a slow one
  // can time out before it is sent.
  auto answered = with_timeout(duration_from_seconds(server.request_timeout),
                               [&] { return exchange(server, method, params); });
  if (answered) return std::move(*answered);
  // A late answer must never be paired with the next request: the server goes.
  Log::warn(fmt::format("MCP server {} ({}): {} gave no answer within {}s; stopping it",
                        Mcp_types::server_id_to_string(server.id), transport_description(server), method,
                        server.request_timeout));
  (void)stop(server);
  // Several callers may time out together; the exchange lets the first one through alone. stop has
  // released its mutex by now, so the callback may call stop itself.
  if (!server.expired.exchange(true) && server.on_expired) server.on_expired();
  return std::unexpected(error_category::Timeout{});
}

// Does not take the exchange lock, so it can run while a request is waiting for its answer.
Result<void> notify(t& server, std::string_view method, const Json& params) {
  return server.transport.notify(Mcp_types::notification{
      std::string(method), params.is_null() ? std::nullopt : std::optional<Json>(params)});
}

Result<void> stop(t& server) {
  std::lock_guard lock(server.stop_mutex);
  // A second caller waits on stop_mutex until the first has finished, then finds Stopped and
  // leaves.
  if (std::holds_alternative<Stopped>(current_status(server))) return {};
  server.transport.close();
  if (server.child) end_child(*server.child);
  server.stopped.store(true);
  set_status(server, Stopped{});
  return {};
}

const Mcp_types::server_id& id(const t& server) { return server.id; }
const std::string& name(const t& server) { return server.name; }
std::optional<int> pid(const t& server) { return server.pid; }
std::shared_ptr<Mcp_transport_http::state> http_transport(const t& server) { return server.http_transport; }

// Answers a copy made under the lock, so the caller's value cannot change beneath it.
Mcp_types::capabilities capabilities(const t& server) {
  std::lock_guard lock(server.fields_mutex);
  return server.capabilities_;
}

status current_status(const t& server) {
  std::lock_guard lock(server.fields_mutex);
  return server.status_;
}

}  // namespace vey::Mcp_server
