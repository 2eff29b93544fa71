// The failures of an MCP exchange, the JSON-RPC error codes, their texts and
// their error categories. Stateless; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types/error.hpp"

namespace vey::Mcp_errors {

inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
inline constexpr std::int64_t internal_error = -32603;
inline constexpr std::int64_t server_error_min = -32099;
inline constexpr std::int64_t server_error_max = -32000;
// Further codes servers use; nothing here reads them.
inline constexpr std::int64_t connection_closed_code = -32000;
inline constexpr std::int64_t request_timeout_code = -32001;
inline constexpr std::int64_t request_cancelled_code = -32800;
inline constexpr std::int64_t url_elicitation_required_code = -32042;

struct Connection_closed {};
struct Parse_error {
  std::string context;  // not shown
  std::string message;
};
struct Jsonrpc_error {
  std::int64_t code = 0;
  std::string message;
};
struct Tool_failed {
  std::string tool;
  std::string message;
};
struct Server_crashed {
  std::int64_t pid = 0;
  std::int64_t exit_code = 0;
  std::string detail;
};
struct Request_timeout {
  std::int64_t id = 0;
  double seconds = 0;
};
struct Request_cancelled {
  std::int64_t id = 0;
  std::optional<std::string> reason;
};
struct Spawn_failed {
  std::string command;
  std::vector<std::string> args;
  std::string reason;
};

using t = std::variant<Connection_closed, Parse_error, Jsonrpc_error, Tool_failed, Server_crashed, Request_timeout,
                       Request_cancelled, Spawn_failed>;

// "MCP connection closed unexpectedly", "MCP parse error: %s", "MCP error
// %d: %s", "MCP tool %s failed: %s", "MCP server (pid %d) crashed with exit
// %d: %s", "MCP request %d timed out after %.3fs", "MCP request %d
// cancelled[: reason]", "MCP server failed to spawn: %s %s (%s)".
std::string format(const t& error);
// The category; a JSON-RPC error's by its code, with its own text.
Types::error_category to_category(const t& error);

}  // namespace vey::Mcp_errors
