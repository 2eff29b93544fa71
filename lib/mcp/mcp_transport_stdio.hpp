// MCP over a child process's standard streams: one compact JSON message per
// line on the child's standard input, one per line read from its standard
// output. The child keeps the host's standard error.
//
// Threads: one request (or receive) at a time per transport; writes are
// serialised by the write lock. close() may be called from any thread at any
// time: it ends a read or write in progress (which then fails with
// "transport closed") and closes the child's input. Waiting also ends when
// the calling thread's current_stop_token() asks to stop (Cancelled).
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/error.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/mcp_types.hpp"
#include "platform/process/process.hpp"

namespace vey::Mcp_transport_stdio {

inline constexpr std::size_t max_line = 1048576;
inline constexpr std::size_t initial_buffer = 4096;

// Writes all of the bytes or answers the failure's text. `stop` asks a
// blocked write to end: it then answers Stopped.
struct stopped {};
using write_outcome = std::expected<void, std::variant<std::string, stopped>>;
using byte_sink = std::function<write_outcome(std::string_view, std::stop_token)>;
// Reads some bytes into the buffer: their count, 0 at the end of the
// output, or the failure's text / Stopped.
using read_outcome = std::expected<std::size_t, std::variant<std::string, stopped>>;
using byte_source = std::function<read_outcome(std::span<char>, std::stop_token)>;

// The platform's child-process service. `unavailable` answers the reason
// when child processes cannot be started here (absent: they can).
struct process_manager {
  std::function<std::optional<std::string>()> unavailable{};
};

// A message a server sends: a response or a notification.
using received = std::variant<Mcp_types::jsonrpc_response, Mcp_types::notification>;

class state {
 public:
  state(byte_sink write, byte_source read, std::function<void()> on_close);
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // External_failure "transport closed" after close; "transport write
  // failed: %s" when the write fails.
  Result<void> send_request(const Mcp_types::jsonrpc_request& request);
  Result<void> send_notification(const Mcp_types::notification& n);
  // The next response or notification; "#" lines, lines that are no JSON
  // and unusable messages are skipped (logged at debug level). Fails with
  // External_failure "MCP server closed connection" at the end of the output
  // (and for every read after it), "MCP message exceeds 1048576-byte limit",
  // "transport read failed: %s", or "transport closed" after close.
  Result<received> recv_message();
  // Writes the request, then answers the first response whose id matches;
  // other messages are dropped.
  Result<Mcp_types::jsonrpc_response> request(const Mcp_types::jsonrpc_request& request);
  // Sets closed, ends a read or write in progress and runs on_close once.
  void close();
  // The text as it is, without the lock and without a line feed (tests).
  void write_raw(std::string_view text);

 private:
  Result<void> write_line(std::string line);
  Result<std::string> read_line();
  Result<std::string> closed_or_cancelled();

  byte_sink write_;
  byte_source read_;
  std::function<void()> on_close_;   // guarded by write_mutex_; run once
  std::mutex write_mutex_;           // one line per write; close's on_close
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  std::stop_source closing_;         // asked to stop by close()
  std::string buffer_;               // bytes read past the last line; reader side only
};

// A transport over the given byte streams; close does nothing more.
std::shared_ptr<state> create(byte_sink write, byte_source read);
std::shared_ptr<state> create_internal(byte_sink write, byte_source read, std::function<void()> on_close);
Mcp_transport::t to_transport(const std::shared_ptr<state>& s);

// Two transports joined back to back through two pipes, each reading what
// the other writes; closing one ends the other's output (tests).
// External_failure "pipe failed: %s" when the pipes cannot be made.
Result<std::pair<std::shared_ptr<state>, std::shared_ptr<state>>> pair();

// A started server process and the transport over its streams. The child
// leads its own process group; it is shared with whoever stops it.
struct spawned {
  std::shared_ptr<state> transport;
  std::shared_ptr<Process::Child> child;
};

// Starts `command` with `args` (the program found on the host's PATH), its
// environment the six inherited variables that are set plus `env` (a
// configured name replaces an inherited one). `cwd` is not applied.
// Internal "MCP stdio transport unavailable: %s" where child processes
// cannot be started; External_failure "spawn %s failed: %s" when the child
// cannot be started.
Result<spawned> spawn_with(const process_manager& manager, const std::string& command,
                           const std::vector<std::string>& args, const Types::text_pairs& env = {},
                           const std::optional<std::string>& cwd = std::nullopt);

// HOME, LOGNAME, PATH, SHELL, TERM, USER: those set in the host, in that order.
Types::text_pairs default_child_env();
std::vector<std::string> env_to_array(const Types::text_pairs& env);
// One trailing carriage return removed.
std::string strip_cr(std::string text);
bool is_comment_line(std::string_view line);
// A response, a notification, or the reason the value is neither (a request
// from the server is refused).
std::expected<received, std::string> classify(const Json& json);

}  // namespace vey::Mcp_transport_stdio
