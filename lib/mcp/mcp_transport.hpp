// The transport record: how the server lifecycle reaches one MCP server,
// whatever carries the messages.
#pragma once

#include <functional>

#include "core/types/error.hpp"
#include "mcp/mcp_types.hpp"

namespace vey::Mcp_transport {

// Thread safety is the transport's own (see the stdio and HTTP transports):
// one request at a time, while close may come from any thread and ends a
// request in progress.
struct t {
  // Sends the request and answers the response with the same id (a JSON-RPC
  // error answer is still a response here).
  std::function<Result<Mcp_types::jsonrpc_response>(const Mcp_types::jsonrpc_request&)> request;
  // Sends the notification; no answer is awaited.
  std::function<Result<void>(const Mcp_types::notification&)> notify;
  // Ends the connection; again: nothing.
  std::function<void()> close;
};

}  // namespace vey::Mcp_transport
