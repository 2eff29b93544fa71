// A started MCP server: its unique id, its transport (a child process over
// standard streams, or HTTP), the initialize handshake under the configured
// start-up timeout, numbered JSON-RPC calls, and stopping (closing the
// transport, then waiting for the child and escalating to signals).
//
// Threads. Any thread may call every operation. Calls on one server are
// exchanged one at a time (a lock around write and read), so two callers
// never take each other's answers. stop() does not wait for that lock: it
// closes the transport, which ends an exchange in progress. Ids of servers
// come from one process-wide counter shared by every runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/types/error.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/mcp_transport_http.hpp"
#include "mcp/mcp_transport_stdio.hpp"
#include "mcp/mcp_types.hpp"
#include "platform/fiber.hpp"
#include "platform/process/process.hpp"

namespace vey::Mcp_server {

inline constexpr std::string_view client_name = "vey";
inline constexpr std::string_view client_version = "0.3.0";
inline constexpr double stop_wait = 2.0;
// Seconds between two probes of a stopping server's process group.
inline constexpr double poll_interval = 0.05;
// How long one call after the handshake may take before it fails with
// Timeout and the server is stopped.
inline constexpr double default_request_timeout = 60.0;

using process_manager = Mcp_transport_stdio::process_manager;
using network = Mcp_transport_http::network;

// The clock capability: sleeps the given seconds, throwing Cancelled when
// the calling thread's current_stop_token() asks to stop first.
struct clock {
  std::function<void(double)> sleep = [](double seconds) {
    sleep_for(current_stop_token(), duration_from_seconds(seconds));
  };
};

struct Starting {
  bool operator==(const Starting&) const = default;
};
struct Ready {
  Mcp_types::capabilities capabilities;
  bool operator==(const Ready&) const = default;
};
struct Failed {
  Types::error_category error;
  bool operator==(const Failed&) const = default;
};
struct Stopped {
  bool operator==(const Stopped&) const = default;
};
using status = std::variant<Starting, Ready, Failed, Stopped>;

struct t {
  t() = default;
  t(const t&) = delete;
  t& operator=(const t&) = delete;

  Mcp_types::server_id id = *Mcp_types::server_id_of_string("unset");
  std::string name;
  std::optional<int> pid;
  Mcp_transport::t transport;
  std::shared_ptr<Mcp_transport_http::state> http_transport;  // HTTP servers only
  std::shared_ptr<Process::Child> child;                      // stdio servers only
  clock sleep;
  std::atomic<std::int64_t> next_id{0};
  std::atomic<bool> stopped{false};
  // Seconds a call may take after the handshake.
  double request_timeout = default_request_timeout;
  // Called (once) after a call timed out and the server was stopped, so its
  // owner can forget it. Set before the server is shared.
  std::function<void()> on_expired;
  std::atomic<bool> expired{false};

  Fiber_mutex exchange_lock;  // held for one whole exchange
  std::mutex stop_mutex;      // serialises stop()
  mutable std::mutex fields_mutex;
  Mcp_types::capabilities capabilities_;  // guarded by fields_mutex
  status status_ = Starting{};           // guarded by fields_mutex
};

// Validates the configured name (Invalid_input with the server-id texts),
// draws the id "<name>#<n>", opens the transport (Invalid_input
// "Mcp_server.spawn: Http_server requires ~net" / "Mcp_server.spawn:
// Stdio_server requires ~process_mgr" when the capability is missing; the
// stdio transport's failures unchanged), then races "initialize" against
// startup_timeout. A failed handshake (Timeout included) logs a warning,
// stops the server and answers the error; a good one records the
// capabilities and sends "notifications/initialized".
Result<std::shared_ptr<t>> spawn(const std::optional<process_manager>& process_mgr, const std::optional<network>& net,
                                 const clock& clock, const Mcp_types::server_config& config);

// One request (params null: none) and its result. A JSON-RPC error answer
// gives "MCP server returned error %d: %s": Invalid_input for -32700,
// -32600, -32601, -32602; External_failure for -32099..-32000; Internal
// otherwise. A call that takes longer than request_timeout fails with
// Timeout; the server is then stopped and on_expired called.
Result<Json> call_method(t& server, std::string_view method, const Json& params);
Result<void> notify(t& server, std::string_view method, const Json& params);
// Closes the transport; a child and what it left in its process group get
// 2 s to exit (probed every 0.05 s), then SIGTERM and 2 s more, then SIGKILL.
// Signals reach the child itself also when it has left its group. The child
// is reaped. Always Ok; again: nothing.
Result<void> stop(t& server);

const Mcp_types::server_id& id(const t& server);
const std::string& name(const t& server);
std::optional<int> pid(const t& server);
std::shared_ptr<Mcp_transport_http::state> http_transport(const t& server);
Mcp_types::capabilities capabilities(const t& server);
status current_status(const t& server);

// {"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"vey","version":"0.3.0"}}
Json build_initialize_params();
// The result's "capabilities" member read with the wire reader; every flag
// false when there is none or it is not an object.
Mcp_types::capabilities extract_capabilities(const Json& result);
// "Timeout", "Rate_limited", "Embedding_unsupported", or "Name(message)".
std::string string_of_category(const Types::error_category& error);

}  // namespace vey::Mcp_server
