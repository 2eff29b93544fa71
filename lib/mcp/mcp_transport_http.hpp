// MCP over HTTP: every request and notification is one POST whose reply body
// is the JSON-RPC answer, read to the end of the connection ("Connection:
// close") and parsed as JSON whatever its content type. The session id a
// server hands out in "mcp-session-id" is sent back on every later POST.
// The POSTs go through the plain client with a deadline, so an https URL
// fails every POST. The transport also carries a TLS-capable client
// (tls_client, https through upgrade_https) for the response-object helpers
// below; the request path does not use it.
//
// Threads: one request at a time per transport; close() may be called from
// any thread and ends a POST in progress ("transport closed"). A POST also
// ends when the calling thread's current_stop_token() asks to stop
// (Cancelled).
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

#include "core/types/error.hpp"
#include "mcp/mcp_transport.hpp"
#include "mcp/mcp_transport_stdio.hpp"
#include "mcp/mcp_types.hpp"
#include "net/http_timeout.hpp"
#include "net/tls_conn.hpp"

namespace vey::Mcp_transport_http {

inline constexpr double post_deadline = 30.0;
inline constexpr std::size_t max_body = 10485760;
inline constexpr std::size_t sse_initial_buffer = 4096;
inline constexpr std::string_view session_header = "mcp-session-id";

// The network capability: how one request goes out. The default is the
// plain client with a deadline (Http_timeout::request_with_timeout, whose
// clock must be set).
using post_function = std::function<std::expected<Http_timeout::response, Http_timeout::failure>(
    double deadline, std::string_view host, int port, bool https, std::string_view method, std::string_view path,
    const Http_timeout::header_list& headers, std::string_view body)>;
struct network {
  post_function post = default_post();
  static post_function default_post();
};

// The parts of a server URL a POST uses.
struct uri {
  std::string scheme;  // lower case
  std::string host;    // "localhost" when absent
  int port = 80;       // 443 for https when absent
  std::string path;    // "/" when empty; query and fragment dropped
};
uri parse_uri(std::string_view url);

// Takes the params of a sampling request (null when absent): a result or an
// error.
using sampling_handler = std::function<Result<Json>(const Json&)>;

// A reply of the TLS-capable client: its status, its header fields (names as
// received, values trimmed) and its body, read from the connection as it
// arrives (de-chunked, cut to its Content-Length, else until the server
// closes). The body source fails with the client's failure text and answers
// `stopped` on a stop request; the connection closes when the last copy of
// the response goes.
struct client_response {
  int status = 0;
  Http_timeout::header_list headers;
  Mcp_transport_stdio::byte_source body = [](std::span<char>, std::stop_token) -> Mcp_transport_stdio::read_outcome {
    return 0;
  };
};

// How the TLS-capable client puts TLS over a connected socket `fd` (not
// owned) for a request to `url`.
using https_upgrade = std::function<std::expected<std::unique_ptr<Http_timeout::detail::Tls_conn>, Http_timeout::failure>(
    std::string_view url, int fd, const Http_timeout::detail::socket_waiter& wait)>;

// HTTP/1.1 over one connection per request, https through its upgrade. Any
// thread; a request blocks the calling thread and ends at its deadline or
// when current_stop_token() asks to stop (Cancelled). Needs the Http_timeout
// clock.
class tls_client {
 public:
  explicit tls_client(https_upgrade upgrade);

  // One request to `url` (http or https, as Url::parse reads it) with
  // `headers` and `body`, raced against `timeout` seconds that also bound the
  // body reads. Failures: "invalid URL: <url>", those of
  // Http_timeout::open_with_timeout and of the upgrade.
  std::expected<client_response, Http_timeout::failure> request(double timeout, std::string_view method,
                                                                std::string_view url,
                                                                const Http_timeout::header_list& headers,
                                                                std::string_view body = {}) const;

 private:
  https_upgrade upgrade_;
};

class state {
 public:
  state(uri target, network net, Types::text_pairs extra_headers);
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // Internal "transport closed"; Timeout at the POST deadline; Internal "MCP
  // HTTP POST failed: %s", "MCP HTTP error status %d", "MCP HTTP request
  // received 202 (expected response)", "MCP HTTP response id mismatch";
  // Invalid_input "MCP HTTP response is not valid JSON: %s" / "... is not
  // JSON-RPC: %s". The session id is taken from every reply.
  Result<Mcp_types::jsonrpc_response> request_response(const Mcp_types::jsonrpc_request& request);
  // Success for any status below 400 (202 included); Internal "MCP HTTP
  // notification error status %d"; failures as request_response.
  Result<void> notify(const Mcp_types::notification& n);
  // Sets closed and ends a POST in progress; nothing is sent.
  void close();

  // One POST of `body` with the headers of build_headers.
  std::expected<Http_timeout::response, Http_timeout::failure> raw_post(std::string_view body);
  // Content-Type, Accept, the extra headers, then mcp-session-id when known.
  Http_timeout::header_list build_headers(const Types::text_pairs& extra) const;
  // The last "mcp-session-id:" line of the header text (name in any case,
  // value trimmed, its case kept) becomes the session id.
  void capture_session_id_from_str(std::string_view header_text);
  // The value of the reply's "mcp-session-id" field (name in any case, the
  // first such field), unchanged, becomes the session id.
  void capture_session_id(const client_response& reply);
  std::optional<std::string> session_id() const;
  // The TLS-capable client, made at creation with upgrade_https.
  const tls_client& client() const { return client_; }

  void set_sampling_handler(sampling_handler handler);
  // POSTs {"jsonrpc":"2.0","id":id,"result":result}; reply and failures are
  // ignored.
  void post_sampling_response(const Mcp_types::request_id& id, const Json& result);
  // Reads an event stream until the response with `expected` id: its data
  // lines are JSON messages; sampling requests go to the handler; anything
  // else is skipped. Internal "MCP HTTP SSE stream ended without response",
  // "MCP HTTP SSE read failed: %s"; Invalid_input "MCP HTTP SSE message
  // exceeds size limit".
  Result<Mcp_types::jsonrpc_response> parse_sse_response(const Mcp_types::request_id& expected,
                                                         const Mcp_transport_stdio::byte_source& source);

 private:
  template <class T>
  Result<T> post_mapped(std::string_view body, const std::function<Result<T>(const Http_timeout::response&)>& reply);

  const uri target_;
  const tls_client client_;
  const network net_;
  const Types::text_pairs extra_headers_;
  std::atomic<bool> closed_{false};
  std::stop_source closing_;
  mutable std::mutex mutex_;
  std::optional<std::string> session_id_;  // guarded by mutex_
  sampling_handler sampling_;              // guarded by mutex_
};

// Nothing is sent at creation.
std::shared_ptr<state> create(std::string_view url, network net, Types::text_pairs extra_headers = {});
Mcp_transport::t to_transport(const std::shared_ptr<state>& s);
Http_timeout::header_list base_headers();
// Invalid_input "MCP HTTP response is not valid JSON: %s" / "MCP HTTP
// response is not JSON-RPC: %s".
Result<Mcp_types::jsonrpc_response> parse_response_json(std::string_view body);

// The host when it is a host name fit for server name indication.
std::optional<std::string> tls_hosts_of_string(std::string_view text);

// Verifying TLS over the connected socket `fd` (not owned) to the host of
// `url`. Fails (Kind::Failure) with "No host in URL for TLS connection",
// "Cannot parse hostname for TLS SNI: <host>", "TLS configuration error:
// <reason>" when the certificate authorities cannot be loaded (never
// unverified), or the handshake's failure.
std::expected<std::unique_ptr<Http_timeout::detail::Tls_conn>, Http_timeout::failure> upgrade_https(
    std::string_view url, int fd, const Http_timeout::detail::socket_waiter& wait);

// The whole body, at most max_body bytes. Internal "MCP HTTP body read
// failed: %s" on a read failure or a longer body; Cancelled when stopped.
Result<std::string> read_body_string(const Mcp_transport_stdio::byte_source& body);
// Reads and discards the body (at most max_body bytes); failures ignored.
void drain_body(const Mcp_transport_stdio::byte_source& body);
// Whether the "content-type" field (name in any case) exists and its value,
// lower-cased, starts with `lower_prefix`.
bool content_type_is(const client_response& reply, std::string_view lower_prefix);
int http_status(const client_response& reply);

}  // namespace vey::Mcp_transport_http
