/*
 * Carries JSON-RPC messages as lines of text over a pair of byte streams, which may belong to a
 * child process, a pair of pipes or the caller. Outgoing messages are dumped and written whole
 * under a lock; incoming bytes gather in a buffer, are cut into lines, parsed and classified, and
 * a request keeps receiving until its own response turns up. Close and cancellation reach a
 * blocked stream call through one linked stop token, and the closed flag then tells them apart.
 * After the end of input, a read failure or an oversized line, reading stays ended for good.
 */
#include "mcp/mcp_transport_stdio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mcp/stop_link.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"

namespace vey::Mcp_transport_stdio {

namespace {

using Types::error_category;

template <class T = void>
Result<T> external(std::string text) {
  return std::unexpected(error_category::External_failure{std::move(text)});
}

constexpr const char* closed_connection = "MCP server closed connection";

}  // namespace

state::state(byte_sink write, byte_source read, std::function<void()> on_close)
    : write_(std::move(write)), read_(std::move(read)), on_close_(std::move(on_close)) {}

// Turns a stream's `stopped` answer into its cause. The linked token fires for close() and for the
// caller's own stop request alike, so closed_ decides: set gives an ordinary failure, clear throws
// Cancelled. When both happened, the close wins.
Result<std::string> state::closed_or_cancelled() {
  if (closed_.load()) return external<std::string>("transport closed");
  throw Cancelled();
}

Result<void> state::write_line(std::string line) {
  if (closed_.load()) return external("transport closed");
  std::lock_guard lock(write_mutex_);
  // Checked again because close() may have run while this thread waited for the lock; the line
  // would otherwise go to a stream that on_close_ has already shut.
  if (closed_.load()) return external("transport closed");
  Mcp_detail::stop_link link(current_stop_token(), closing_.get_token());
  auto written = write_(line, link.token());
  if (written) return {};
  if (const auto* text = std::get_if<std::string>(&written.error()))
    return external("transport write failed: " + *text);
  if (auto r = closed_or_cancelled(); !r) return std::unexpected(r.error());
  return {};
}

// Reads from the stream only when buffer_ holds no complete line. One read may bring several:
// after "a\nb\nc" the first call returns "a", the second returns "b" from the buffer alone, and
// "c" waits for more bytes.
Result<std::string> state::read_line() {
  char chunk[initial_buffer];
  std::size_t scanned = 0;  // bytes of buffer_ known to hold no line feed
  for (;;) {
    if (ended_.load()) return external<std::string>(closed_connection);
    if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      // nl is the length of the line, a carriage return included: 1048576 bytes pass, 1048577 do
      // not.
      if (nl > max_line) break;
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return strip_cr(std::move(line));
    }
    if (buffer_.size() > max_line) break;
    // The next search starts at the new bytes: with 5000 bytes held and 4096 added, it begins at
    // 5000, so a long line is not scanned again for each chunk.
    scanned = buffer_.size();
    Mcp_detail::stop_link link(current_stop_token(), closing_.get_token());
    auto got = read_(std::span<char>(chunk, sizeof chunk), link.token());
    if (!got) {
      // A stop leaves ended_ clear and buffer_ as it was, so after a cancelled wait a later call
      // goes on with the part of the line already received.
      if (std::holds_alternative<stopped>(got.error())) return closed_or_cancelled();
      ended_.store(true);
      return external<std::string>("transport read failed: " + std::get<std::string>(got.error()));
    }
    if (*got == 0) {
      ended_.store(true);
      // A last line without a line feed still counts.
      if (buffer_.empty()) return external<std::string>(closed_connection);
      return strip_cr(std::exchange(buffer_, {}));
    }
    buffer_.append(chunk, *got);
  }
  // Both length checks end here. The rest of the long line may still be in the stream, where its
  // tail would pass for a message of its own, so reading ends for good.
  ended_.store(true);
  buffer_.clear();
  return external<std::string>(fmt::format("MCP message exceeds {}-byte limit", max_line));
}

Result<void> state::send_request(const Mcp_types::jsonrpc_request& request) {
  return write_line(Mcp_types::request_to_json(request).dump() + "\n");
}

Result<void> state::send_notification(const Mcp_types::notification& n) {
  return write_line(Mcp_types::notification_to_json(n).dump() + "\n");
}

Result<received> state::recv_message() {
  for (;;) {
    auto line = read_line();
    if (!line) return std::unexpected(line.error());
    if (is_comment_line(*line)) continue;
    auto json = Json::parse(*line);
    if (!json) {
      Log::debug("transport_stdio: skipping non-JSON line: " + json.error());
      continue;
    }
    auto message = classify(*json);
    if (!message) {
      Log::debug("transport_stdio: classification failed: " + message.error());
      continue;
    }
    return std::move(*message);
  }
}

// Sets no deadline: the wait ends with a matching response, a read failure, close() or a stop
// request. A late answer to an earlier, cancelled request is dropped here as long as ids are not
// reused.
Result<Mcp_types::jsonrpc_response> state::request(const Mcp_types::jsonrpc_request& request) {
  if (auto sent = send_request(request); !sent) return std::unexpected(sent.error());
  for (;;) {
    auto message = recv_message();
    if (!message) return std::unexpected(message.error());
    auto* response = std::get_if<Mcp_types::jsonrpc_response>(&*message);
    if (response && Mcp_types::request_id_matches(response->id, request.id)) return std::move(*response);
  }
}

// The order matters: closed_ is set before the stop so that a woken call reports "transport
// closed" and not Cancelled, and the stop comes before the lock so that a blocked writer lets go
// of it.
void state::close() {
  if (closed_.exchange(true)) return;
  closing_.request_stop();
  std::lock_guard lock(write_mutex_);
  if (on_close_) std::exchange(on_close_, {})();
}

void state::write_raw(std::string_view text) { (void)write_(text, std::stop_token{}); }

std::shared_ptr<state> create(byte_sink write, byte_source read) {
  return create_internal(std::move(write), std::move(read), {});
}

std::shared_ptr<state> create_internal(byte_sink write, byte_source read, std::function<void()> on_close) {
  return std::make_shared<state>(std::move(write), std::move(read), std::move(on_close));
}

namespace {

// The four ends of two non-blocking pipes, shared by both transports of a
// pair: read ends live until both are gone, so a write never meets a closed
// reader; a write end is closed by its transport's close.
class pipe_ends {
 public:
  // The constructor is private, hence the plain new. If the second pipe fails, the destructor
  // closes the first; ends not yet made are still -1 and are skipped.
  static std::expected<std::shared_ptr<pipe_ends>, std::string> make() {
    auto ends = std::shared_ptr<pipe_ends>(new pipe_ends);
    for (auto* p : {ends->fds_[0], ends->fds_[1]})
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return ends;
  }
  ~pipe_ends() {
    for (auto& p : fds_)
      for (int fd : p)
        if (fd >= 0) ::close(fd);
  }
  pipe_ends(const pipe_ends&) = delete;
  pipe_ends& operator=(const pipe_ends&) = delete;

  // Pipe `which` (0 or 1): its writer and reader.
  byte_sink sink(std::shared_ptr<pipe_ends> self, int which) {
    return [self, which](std::string_view data, std::stop_token stop) -> write_outcome {
      std::lock_guard lock(self->write_mutex_[which]);
      while (!data.empty()) {
        // Read under the lock that close_writer also takes, so the descriptor cannot be closed,
        // and its number reused, in the middle of a write.
        const int fd = self->fds_[which][1];
        if (fd < 0) return std::unexpected(std::string(std::strerror(EBADF)));
        ssize_t n = ::write(fd, data.data(), data.size());
        // A non-blocking pipe may take only part of the data: if 65536 of 100000 bytes go out, the
        // loop carries on with the remaining 34464.
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(std::string(std::strerror(errno)));
        if (!wait(fd, POLLOUT, stop)) return std::unexpected(stopped{});
      }
      return {};
    };
  }
  byte_source source(std::shared_ptr<pipe_ends> self, int which) {
    return [self, which](std::span<char> buffer, std::stop_token stop) -> read_outcome {
      const int fd = self->fds_[which][0];
      for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // Zero means that the write end is closed and the pipe is drained, which read_line takes
        // as the end of the output.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(std::string(std::strerror(errno)));
        if (!wait(fd, POLLIN, stop)) return std::unexpected(stopped{});
      }
    };
  }
  // Waits for a write in progress, which state::close has asked to stop by then. The -1 left
  // behind keeps the destructor from closing the same number twice.
  void close_writer(int which) {
    std::lock_guard lock(write_mutex_[which]);
    if (fds_[which][1] >= 0) ::close(std::exchange(fds_[which][1], -1));
  }

 private:
  pipe_ends() = default;

  // Until `fd` is ready; false when `stop` asks to stop first.
  static bool wait(int fd, short events, const std::stop_token& stop) {
    for (;;) {
      if (stop.stop_requested()) return false;
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
  }

  int fds_[2][2] = {{-1, -1}, {-1, -1}};
  std::mutex write_mutex_[2];
};

}  // namespace

Result<std::pair<std::shared_ptr<state>, std::shared_ptr<state>>> pair() {
  auto ends = pipe_ends::make();
  if (!ends) return external<std::pair<std::shared_ptr<state>, std::shared_ptr<state>>>("pipe failed: " + ends.error());
  auto& e = *ends;
  // Pipe 0 carries the first transport's output to the second and pipe 1 the reverse. Each closure
  // holds the shared ends, so the descriptors outlive whichever transport goes first.
  auto first = create_internal(e->sink(e, 0), e->source(e, 1), [e] { e->close_writer(0); });
  auto second = create_internal(e->sink(e, 1), e->source(e, 0), [e] { e->close_writer(1); });
  return std::pair{std::move(first), std::move(second)};
}

Mcp_transport::t to_transport(const std::shared_ptr<state>& s) {
  return Mcp_transport::t{
      .request = [s](const Mcp_types::jsonrpc_request& r) { return s->request(r); },
      .notify = [s](const Mcp_types::notification& n) { return s->send_notification(n); },
      .close = [s] { s->close(); },
  };
}

// ---------------------------------------------------------------------------
// Children

Types::text_pairs default_child_env() {
  Types::text_pairs env;
  for (const char* name : {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"})
    if (const char* value = std::getenv(name)) env.emplace_back(name, value);
  return env;
}

std::vector<std::string> env_to_array(const Types::text_pairs& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

namespace {

// The inherited entries, then the configured ones, a later name replacing
// an earlier one in place.
Types::text_pairs child_env(const Types::text_pairs& configured) {
  Types::text_pairs env = default_child_env();
  for (const auto& [name, value] : configured) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (it != env.end())
      it->second = value;
    else
      env.emplace_back(name, value);
  }
  return env;
}

}  // namespace

Result<spawned> spawn_with(const process_manager& manager, const std::string& command,
                           const std::vector<std::string>& args, const Types::text_pairs& env,
                           const std::optional<std::string>& /*cwd: carried, not applied*/) {
  if (manager.unavailable)
    if (auto reason = manager.unavailable())
      return std::unexpected(error_category::Internal{"MCP stdio transport unavailable: " + *reason});
  Process::spawn_options options;
  options.argv.push_back(command);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = child_env(env);
  options.stdin_mode = Process::input::Pipe;
  options.stderr_mode = Process::error_output::Inherit;
  auto started = Process::Child::spawn(options);
  if (!started) return external<spawned>(fmt::format("spawn {} failed: {}", command, started.error().message));
  // Shared because both streams, the close callback and the caller use the same child, and
  // std::function needs callables that can be copied.
  auto child = std::make_shared<Process::Child>(std::move(*started));

  byte_sink sink = [child](std::string_view data, std::stop_token stop) -> write_outcome {
    auto r = child->write_input(data, std::nullopt, std::move(stop));
    if (!r) return std::unexpected(r.error().message);
    if (r->end != Process::wait_end::Done) return std::unexpected(stopped{});
    return {};
  };
  byte_source source = [child](std::span<char> buffer, std::stop_token stop) -> read_outcome {
    auto r = child->read(Process::stream::Out, buffer, std::nullopt, std::move(stop));
    if (!r) return std::unexpected(r.error().message);
    if (r->end != Process::wait_end::Done) return std::unexpected(stopped{});
    return r->bytes;
  };
  // Closing the transport only closes the child's input. Nothing here ends the process; that is
  // left to whoever holds the returned child.
  auto transport = create_internal(std::move(sink), std::move(source), [child] { child->close_input(); });
  return spawned{std::move(transport), std::move(child)};
}

std::string strip_cr(std::string text) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

bool is_comment_line(std::string_view line) { return !line.empty() && line.front() == '#'; }

// The outcome is looked for before the method, so an object with an id, a method and a result is
// read as a response. An id with a method alone is refused, a method without an id is a
// notification, and {"id":1} by itself falls through to the last error.
std::expected<received, std::string> classify(const Json& json) {
  if (json.is_object()) {
    const bool has_id = json.find(Mcp_types::key_id) != nullptr;
    const bool has_outcome = json.find(Mcp_types::key_result) || json.find(Mcp_types::key_error);
    if (has_id && has_outcome) {
      auto response = Mcp_types::response_of_json(json);
      if (!response) return std::unexpected(response.error());
      return std::move(*response);
    }
    if (json.find(Mcp_types::key_method)) {
      if (has_id) return std::unexpected("MCP server-to-client requests not supported in v0.3.1");
      auto n = Mcp_types::notification_of_json(json);
      if (!n) return std::unexpected(n.error());
      return std::move(*n);
    }
  }
  return std::unexpected("MCP message missing required fields");
}

}  // namespace vey::Mcp_transport_stdio
