// HTTP/1.1 exchanges of the model providers.
//
// Two halves:
//  - Text operations over whole HTTP messages (parse_url .. map_http_status):
//    pure functions, callable from any thread.
//  - The transport (do_request, do_request_streaming): sends a request text
//    over HTTP or HTTPS through libcurl on the calling thread and blocks it
//    until the exchange ends. Any thread may call it; requests of several
//    threads run independently.
//
// Clock and timeouts. The request timeout is process-wide (60 s until
// set_request_timeout) and may be changed from any thread. No timeout is armed
// until set_clock has been called once in the process (the interface calls it
// when a runtime's worker starts); before that a request that never answers
// waits until cancelled.
//
// Cancellation. The transport watches the calling thread's
// current_stop_token(); a stop request ends the exchange promptly, closes its
// connection and throws Cancelled. No other exception leaves this module
// except those thrown by the caller's own on_response handler.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vey::Http_client {

using header_list = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Text operations

struct parsed_url {
  std::string host;       // name or address as written, without the port ("[::1]" keeps its brackets)
  int port = 0;
  std::string base_path;  // path as written, at least "/", always ending in "/"
  bool is_https = true;
  friend bool operator==(const parsed_url&, const parsed_url&) = default;
};

// A request text taken apart (the method is not kept).
struct parsed_request {
  std::string target;
  header_list headers;
  std::string body;
  friend bool operator==(const parsed_request&, const parsed_request&) = default;
};

enum class http_error_kind {
  Http_rate_limited,  // 429
  Http_timed_out,     // 408, 504
  Http_bad_request,   // 400, message = body
  Http_auth_error,    // 401 ("Invalid API key"), 403 (body)
  Http_server_error,  // >= 500 and every other status
};

struct http_error {
  http_error_kind kind;
  std::string message;  // empty for Http_rate_limited and Http_timed_out
  friend bool operator==(const http_error&, const http_error&) = default;
};

// The integer-parse failures below are error texts naming the conversion that
// failed, never the input: callers treat them as a failure with a message.
inline constexpr std::string_view kBadPort = "integer parse failed: URL port";
inline constexpr std::string_view kBadStatus = "integer parse failed: HTTP status";
inline constexpr std::string_view kBadChunkSize = "integer parse failed: chunk size";

// Splits a base URL. No scheme means HTTPS; the default port follows the
// scheme. Fails with kBadPort when the text after the authority's last ':' is
// not a decimal integer.
std::expected<parsed_url, std::string> parse_url(std::string_view url);

// "POST <path> HTTP/1.1", Host, the given headers in order, Content-Type
// application/json, Content-Length of the body in bytes, Connection: close,
// the empty line, the body.
std::string build_http_request(std::string_view host, std::string_view path,
                               const header_list& headers, std::string_view body);

// Takes a request text apart: target (second field of the first line, "/"
// when absent), trimmed headers in order (lines without ':' or with an empty
// name dropped), body after the first empty line.
parsed_request parse_raw_request(std::string_view text);

// "HTTP/1.1 <status> <reason>", the headers in order, Content-Length of the
// body, the empty line, the body.
std::string format_raw_response(int status, std::string_view reason, const header_list& headers,
                                std::string_view body);

// (head, body) around the first empty line; the whole text is the head when
// there is none.
std::pair<std::string, std::string> split_response(std::string_view text);

// The second blank-separated field of the head's first line as an integer; 0
// when there is no second field. Fails with kBadStatus when that field is not
// an integer (an empty field included).
std::expected<int, std::string> parse_status_line(std::string_view head);

// Case-insensitive (ASCII) substring test; true for an empty needle.
bool headers_contain(std::string_view needle, std::string_view head);

// Removes chunked transfer coding. An incomplete last chunk is dropped;
// trailers are ignored. Fails with kBadChunkSize on a size line that is not
// plain hexadecimal (a chunk extension included).
std::expected<std::string, std::string> decode_chunked(std::string_view body);

// The body, de-chunked when the head holds "transfer-encoding: chunked".
std::expected<std::string, std::string> decode_body(std::string_view head, std::string_view body);

// The error for a status the caller does not accept (a 200 included).
http_error map_http_status(int status, std::string_view body);

// ---------------------------------------------------------------------------
// Transport

// Arms the timeouts of this module and of Http_timeout (the system's steady
// clock is the only clock). Idempotent; thread-safe.
void set_clock();
bool clock_installed();

// Replaces the process-wide request timeout in seconds; takes effect for
// requests that start afterwards. Not validated: zero, a negative value or NaN
// makes every timed request fail at once, and a huge value never fires.
void set_request_timeout(double seconds);
double request_timeout();

// Why an exchange did not give a response.
struct Http_failure {
  enum class Kind {
    Status,     // a streamed request answered outside 200-299
    Timed_out,  // request or idle timeout; message is the timeout text
    Network,    // connection, name resolution, TLS handshake or certificate, I/O
    Failure,    // any other failure with a message (TLS configuration, size limit, bad request text)
  };
  Kind kind;
  int status = 0;       // Status only
  std::string message;  // Status: first line of the body; otherwise the failure text
  friend bool operator==(const Http_failure&, const Http_failure&) = default;
};

// Largest whole body of do_request, and longest line of a stream.
inline constexpr std::size_t kMaxBody = 104857600;

// Sends the request text (parsed back with parse_raw_request, always as POST,
// with exactly its headers in their order) to url's scheme, host and port,
// under the request timeout (connecting, TLS and the whole body included).
// Success: format_raw_response(status, "OK", response headers without
// Content-Length and Transfer-Encoding, de-chunked body) for any status.
// Throws Cancelled when the calling thread's stop token asks to stop.
std::expected<std::string, Http_failure> do_request(const parsed_url& url, std::string_view request_text);

// Pulls the lines of a streamed body. Only valid inside on_response.
class Line_reader {
 public:
  // The next line without its LF or CR LF, as soon as it has arrived; nullopt
  // at the end of the body and, for good, after a broken connection, a line
  // over kMaxBody or the idle timeout. Throws Cancelled on a stop request.
  virtual std::optional<std::string> next_line() = 0;

 protected:
  ~Line_reader() = default;
};

using Response_handler = std::function<void(int status, const std::string& head, Line_reader& lines)>;

// Sends the request as do_request does, without the request timeout but under
// the idle timeout: once a clock is installed, a stream fails when a whole
// window of request_timeout() seconds passes without next_line answering (the
// first window starts before the request is sent; the window is read once).
// A status outside 200-299 gives Kind::Status with the first line of the body.
// Otherwise on_response runs with the status, the response headers ("Name:
// value" joined by CR LF) and the line reader; returning from it ends the
// exchange (the rest of the body is not read). When the idle timeout fired,
// the result is Kind::Timed_out even though on_response returned. Exceptions
// thrown by on_response propagate after the connection is closed.
std::expected<void, Http_failure> do_request_streaming(const parsed_url& url, std::string_view request_text,
                                                       const Response_handler& on_response);

}  // namespace vey::Http_client
