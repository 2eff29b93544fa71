// Plain HTTP/1.1 with a deadline, over one TCP connection per request.
//
// For callers outside the model providers (web pages, the MCP HTTP transport,
// webhooks). raw_request and request_with_timeout speak no TLS (an https
// request fails after connecting) and read the response body until the
// server closes the connection, neither de-chunked nor cut to its
// Content-Length (is_chunked and dechunk decode a chunked body for a caller
// that wants it). get_with_timeout speaks verifying TLS and follows the
// response's framing; open_with_timeout is the same exchange for any method,
// TLS through a caller's upgrade, with the body read as it arrives.
//
// Every function may be called from any thread; a request blocks the calling
// thread. Waiting is cancellable: a stop request on the calling thread's
// current_stop_token() closes the connection and throws Cancelled. The host
// name lookup itself is a blocking call that neither the deadline nor a stop
// request interrupts.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vey::Http_timeout {

using header_list = std::vector<std::pair<std::string, std::string>>;

struct response {
  int status = 0;       // 0 when the status line has no readable status
  std::string headers;  // header lines as received, each followed by "\n"
  std::string body;     // every byte after the empty line until the connection closed
  friend bool operator==(const response&, const response&) = default;
};

struct failure {
  enum class Kind {
    Io,         // name lookup, connect, send or receive failed at the socket
    Timed_out,  // the deadline passed: "HTTP request timed out after %.0fs"
    Failure,    // anything else, with a message
  };
  Kind kind;
  std::string message;
  friend bool operator==(const failure&, const failure&) = default;
};

namespace detail {
class Tls_conn;
// Waits until the socket is ready for `events` (POLLIN / POLLOUT); fails at
// the request's deadline; throws Cancelled on a stop request.
using socket_waiter = std::function<std::expected<void, failure>(short events)>;
}  // namespace detail

// TLS for an https exchange over the connected socket `fd` (not owned),
// waiting through `wait`.
using tls_upgrade = std::function<std::expected<std::unique_ptr<detail::Tls_conn>, failure>(
    int fd, const detail::socket_waiter& wait)>;

// Largest response (head and body) read unless a request names a smaller
// limit.
inline constexpr std::size_t kMaxResponse = 104857600;

// The system's steady clock, once installed.
struct Request_clock {
  double now() const noexcept;  // seconds, monotonic
};

// Installs the clock (Http_client::set_clock calls this). Idempotent; thread-safe.
void set_clock();
// The clock; fails with "Http_timeout clock not set" before set_clock.
std::expected<Request_clock, std::string> get_clock();
// Back to the state before the first set_clock.
void reset_clock_for_tests();

// "HTTP request timed out after %.0fs" (half to even, never through the C locale).
std::string timed_out_message(double seconds);

// An IP literal unchanged (IPv6 with or without brackets, returned without);
// otherwise the first address of the system's name lookup as numeric text.
// Failures: the lookup's own error (Kind::Io); "DNS: <host>" when the lookup
// answers no address (Kind::Failure).
std::expected<std::string, failure> resolve_host(std::string_view host);

// One request without a deadline (cancellable). Writes exactly: method, " ",
// path, " HTTP/1.1", "Host: " host (never the port), the headers in order,
// "Content-Length: <bytes>" when the body is not empty and no header is named
// Content-Length (any case), "Connection: close", the empty line, the body;
// every line ends in CR LF.
// Refused before connecting (Kind::Failure): CR, LF or NUL in the method, the
// path, the host or any header name or value. With https true the request
// fails with "TLS in raw_request not yet supported" after connecting.
// Closed before the end of the headers, or more than `max_response` bytes
// (head and body) received: Kind::Failure "HTTP response exceeds <n> bytes";
// reading stops there.
std::expected<response, failure> raw_request(std::string_view host, int port, bool https,
                                             std::string_view method, std::string_view path,
                                             const header_list& headers, std::string_view body,
                                             std::size_t max_response = kMaxResponse);

// raw_request raced against a deadline of `timeout` seconds from now (NaN or
// a non-positive value: already passed). Fails with "Http_timeout clock not
// set" (Kind::Failure) before set_clock, and with timed_out_message(timeout)
// (Kind::Timed_out) when the deadline passes first; the connection is closed.
std::expected<response, failure> request_with_timeout(double timeout, std::string_view host, int port,
                                                      bool https, std::string_view method,
                                                      std::string_view path, const header_list& headers,
                                                      std::string_view body = {},
                                                      std::size_t max_response = kMaxResponse);

// Whether the last transfer coding named by the last Transfer-Encoding header
// among `headers` (a response's header lines) is "chunked", in any case.
bool is_chunked(std::string_view headers);

// The decoded body of a response sent with chunked transfer coding (chunk
// extensions and trailers ignored; lines may end in LF or CR LF). Fails with
// "malformed chunked answer body" on a malformed or unterminated body, and
// with "answer body exceeds <max_bytes> bytes" when the decoded body is longer.
std::expected<std::string, std::string> dechunk(std::string_view body, std::size_t max_bytes);

// One GET of `target` raced against a deadline of `timeout` seconds, the
// request written as raw_request writes it (no body). The answer ends where
// its framing says: a chunked body is de-chunked, a body with a
// Content-Length is read to that length, any other until the server closes
// the connection (none for 1xx, 204 and 304). Failures as
// request_with_timeout's, and (Kind::Failure) "HTTP response ended before its
// Content-Length", "HTTP response ended inside its chunked body", "HTTP
// response has a malformed chunked body".
// With `https` the exchange runs over TLS: the server's certificate is
// verified against the system's certificate authorities (SSL_CERT_FILE and
// SSL_CERT_DIR honoured) for the host name or address, and a host name is
// sent as the server name. TLS failures (Kind::Failure): "TLS configuration
// error: <reason>", "Cannot parse hostname for TLS SNI: <host>", "TLS
// handshake with <host> failed: <reason>".
std::expected<response, failure> get_with_timeout(double timeout, std::string_view host, int port, bool https,
                                                  std::string_view target, const header_list& headers,
                                                  std::size_t max_response = kMaxResponse);

// The "name: value" lines of a response's header text as pairs, name and
// value without surrounding blanks, in order; lines without a colon skipped.
header_list header_fields(std::string_view header_text);

// A response whose body is still on its connection: the status and header
// lines are read, the body is read as it arrives. Owns the connection, closed
// when the object goes. Used by one thread at a time.
class streamed_response {
 public:
  struct State;
  explicit streamed_response(std::unique_ptr<State> s);
  streamed_response(streamed_response&&) noexcept;
  streamed_response& operator=(streamed_response&&) noexcept;
  ~streamed_response();

  int status() const;                  // 0 when the status line has no readable status
  const std::string& headers() const;  // header lines as received, each followed by "\n"

  // The next body bytes (at most buf.size(), which must not be 0), following
  // the framing as get_with_timeout does; 0 at the end of the body. The
  // exchange's deadline still holds. Failures: those of get_with_timeout's
  // body (a failure is kept: every later read gives it again); Cancelled when
  // `stop` asks to stop.
  std::expected<std::size_t, failure> read(std::span<char> buf, std::stop_token stop);

 private:
  std::unique_ptr<State> s_;
};

// One request raced against a deadline of `timeout` seconds that covers the
// whole exchange, body reads included. Connects, runs `upgrade` over the
// socket when `https` (failing with "TLS upgrade missing for https" when it
// is empty), writes the request as raw_request writes it and reads the status
// and header lines. Failures as get_with_timeout's before the body, with the
// upgrade's own in place of the TLS ones.
std::expected<streamed_response, failure> open_with_timeout(double timeout, std::string_view host, int port,
                                                            bool https, const tls_upgrade& upgrade,
                                                            std::string_view method, std::string_view target,
                                                            const header_list& headers, std::string_view body = {},
                                                            std::size_t max_response = kMaxResponse);

}  // namespace vey::Http_timeout
