/*
 * Gives each MCP failure two forms: a readable text and the broader error category that the rest
 * of the program works with. Both are chosen by visiting the same variant, and most categories
 * reuse the readable text as their message. JSON-RPC errors take a separate path that sorts them
 * by numeric code. A new alternative in the variant needs a branch in both visits, or the code
 * does not compile.
 */
#include "mcp/mcp_errors.hpp"

#include <fmt/format.h>

namespace vey::Mcp_errors {

namespace {

using Types::error_category;

// Merges several lambdas into one callable, so that std::visit picks the branch by the type of the
// alternative held.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// Arguments are joined by single spaces without quoting, so the result is for display only: "a b"
// and "c" read the same as "a", "b" and "c".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

error_category jsonrpc_category(std::int64_t code, const std::string& message) {
  switch (code) {
    case parse_error:
      return error_category::Invalid_input{"MCP parse error: " + message};
    case invalid_request:
      return error_category::Invalid_input{"MCP invalid request: " + message};
    case method_not_found:
      return error_category::Invalid_input{"MCP method not found: " + message};
    case invalid_params:
      return error_category::Invalid_input{"MCP invalid params: " + message};
    case internal_error:
      return error_category::Internal{"MCP internal error: " + message};
    default:
      break;
  }
  // Both bounds are inclusive and lie below zero, so min is the one further from zero. Code -32001
  // falls inside and becomes External_failure, while -32800 falls outside and becomes an Internal
  // error with the "unknown error code" text.
  if (code >= server_error_min && code <= server_error_max)
    return error_category::External_failure{fmt::format("MCP server-defined error {}: {}", code, message)};
  return error_category::Internal{fmt::format("MCP unknown error code {}: {}", code, message)};
}

}  // namespace

std::string format(const t& error) {
  // std::visit needs the same return type from every branch, which is why the branch that returns
  // a plain literal spells out std::string.
  return std::visit(
      overloaded{
          [](const Connection_closed&) -> std::string { return "MCP connection closed unexpectedly"; },
          [](const Parse_error& e) { return "MCP parse error: " + e.message; },
          [](const Jsonrpc_error& e) { return fmt::format("MCP error {}: {}", e.code, e.message); },
          [](const Tool_failed& e) { return fmt::format("MCP tool {} failed: {}", e.tool, e.message); },
          [](const Server_crashed& e) {
            return fmt::format("MCP server (pid {}) crashed with exit {}: {}", e.pid, e.exit_code, e.detail);
          },
          [](const Request_timeout& e) { return fmt::format("MCP request {} timed out after {:.3f}s", e.id, e.seconds); },
          [](const Request_cancelled& e) {
            return e.reason ? fmt::format("MCP request {} cancelled: {}", e.id, *e.reason)
                            : fmt::format("MCP request {} cancelled", e.id);
          },
          [](const Spawn_failed& e) {
            return fmt::format("MCP server failed to spawn: {} {} ({})", e.command, joined(e.args), e.reason);
          },
      },
      error);
}

error_category to_category(const t& error) {
  // The categories are distinct types, so these branches state error_category as their return type
  // to satisfy std::visit.
  return std::visit(
      overloaded{
          [&](const Connection_closed&) -> error_category { return error_category::External_failure{format(error)}; },
          [&](const Parse_error&) -> error_category { return error_category::Invalid_input{format(error)}; },
          [](const Jsonrpc_error& e) { return jsonrpc_category(e.code, e.message); },
          [&](const Tool_failed&) -> error_category { return error_category::Internal{format(error)}; },
          [&](const Server_crashed&) -> error_category { return error_category::External_failure{format(error)}; },
          [](const Request_timeout&) -> error_category { return error_category::Timeout{}; },
          [](const Request_cancelled& e) -> error_category {
            // The reason is left out here, unlike in the readable text: a request 7 cancelled with
            // reason "stop" gives only "MCP request 7 cancelled".
            return error_category::Internal{fmt::format("MCP request {} cancelled", e.id)};
          },
          [&](const Spawn_failed&) -> error_category { return error_category::External_failure{format(error)}; },
      },
      error);
}

}  // namespace vey::Mcp_errors
