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
// except those thrown by the caller's own code (on_response handlers, timed
// actions, byte sources).
//
// Beside the transport: timeouts around any action (with_timeout,
// with_timeout_for, with_idle_timeout), a reader of responses from an already
// open byte stream (do_request_streaming_with_flow), and exec_request, a
// do_request that answers with an http_error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Whether a header line named Transfer-Encoding (any case) ends its list of
// codings with "chunked" (any case). Only header names are matched: a value
// that merely mentions the text does not count.
bool head_says_chunked(std::string_view head);

// The body, de-chunked when head_says_chunked(head).
std::expected<std::string, std::string> decode_body(std::string_view head, std::string_view body);

// The error for a status the caller does not accept (a 200 included).
http_error map_http_status(int status, std::string_view body);

// `host` as a TLS server name: a domain name of dot-separated labels of ASCII
// letters, digits and hyphens (each 1-63 bytes, no hyphen at either end, at
// most 253 bytes in all, one trailing dot allowed and kept) whose last label is
// not all digits. Absent for anything else: IP literals (IPv4 and bracketed
// IPv6), empty labels, other characters.
std::optional<std::string> tls_host_of_string(std::string_view host);

// ---------------------------------------------------------------------------
// Transport

// Installs the clock that arms the timeouts of this module and of
// Http_timeout (the system's steady clock is the only clock). Idempotent;
// thread-safe.
void set_clock();
bool clock_installed();

// Replaces the process-wide request timeout in seconds; takes effect for
// requests that start afterwards. Not validated: zero, a negative value or NaN
// makes every timed request fail at once, and a huge value never fires.
void set_request_timeout(double seconds);
double request_timeout();

// Requests reuse the transfer handles of earlier ones (each holds a socket
// pair for its wake-ups; connections are never reused). Closes those that no
// request uses now; later requests make new ones. Thread-safe.
void release_idle_transfers();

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

// "HTTP response body exceeds 104857600 bytes": the failure text of a body
// over kMaxBody.
std::string body_too_large_message();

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

// "HTTP stream timed out after <n>s of inactivity", n rounded half to even
// (2.5 gives 2), never through the C locale.
std::string idle_timed_out_message(double seconds);

// ---------------------------------------------------------------------------
// Timeouts around an action
//
// The action runs on the calling thread inside a scope of its own (a child of
// the caller's current_stop_token()), with a timer on a second thread. When
// the time is up the timer fails the scope: the action's current_stop_token()
// asks to stop, and whatever the action does from then on is dropped; the
// call waits for the action to return or raise, then answers Kind::Timed_out.
// An action that ignores its stop token is therefore waited for. While no
// clock is installed (set_clock) no timer is armed and the action simply runs.
// When no timer thread can be started the action does not run: Kind::Failure.
//
// Results: an action returning T gives std::expected<T, Http_failure>; one
// that already returns std::expected<U, Http_failure> gives that type, its
// own failures passing through. Exceptions raised by the action before the
// time is up propagate; a stop request of the caller throws Cancelled.

// Marks progress inside with_idle_timeout: each call keeps the current idle
// window from firing. Empty (false, calls do nothing) when no clock is
// installed. Valid only while the action runs; any thread may call it.
class Activity {
 public:
  Activity() = default;
  explicit Activity(std::atomic<bool>& flag) : flag_(&flag) {}
  void operator()() const noexcept {
    if (flag_) flag_->store(true);
  }
  explicit operator bool() const noexcept { return flag_ != nullptr; }

 private:
  std::atomic<bool>* flag_ = nullptr;
};

namespace detail {
template <class T>
struct Timed {
  using type = std::expected<T, Http_failure>;
};
template <class U>
struct Timed<std::expected<U, Http_failure>> {
  using type = std::expected<U, Http_failure>;
};

// The type-erased cores: nullopt seconds means the request timeout, read when
// the timer starts and again for the failure text.
std::expected<void, Http_failure> run_with_timeout(std::optional<double> seconds,
                                                   const std::function<void()>& action);
std::expected<void, Http_failure> run_with_idle_timeout(const std::function<void(Activity)>& action);

// Runs call(args...) through `core`, keeping its value.
template <class T, class Core, class Call>
typename Timed<T>::type timed_call(Core core, Call& call) {
  static_assert(!std::is_reference_v<T>, "a timed action returns a value");
  using R = typename Timed<T>::type;
  if constexpr (std::is_void_v<T>) {
    return core([&](auto... args) { call(args...); });
  } else {
    std::optional<T> out;
    auto done = core([&](auto... args) { out.emplace(call(args...)); });
    if (!done) return std::unexpected(std::move(done.error()));
    if constexpr (std::is_same_v<R, T>) {
      return std::move(*out);
    } else {
      return R(std::in_place, std::move(*out));
    }
  }
}
}  // namespace detail

// action() under the request timeout: the timer waits request_timeout()
// seconds as read at the start, and fails with "HTTP request timed out after
// <n>s" showing request_timeout() as read when it fires.
template <class F, class T = std::invoke_result_t<F&>>
typename detail::Timed<T>::type with_timeout(F&& action) {
  return detail::timed_call<T>(
      [](const std::function<void()>& run) { return detail::run_with_timeout(std::nullopt, run); }, action);
}

// action() under a timeout of `seconds` (NaN, zero or negative: up at once),
// failing with "HTTP request timed out after <n>s" showing `seconds`.
template <class F, class T = std::invoke_result_t<F&>>
typename detail::Timed<T>::type with_timeout_for(double seconds, F&& action) {
  return detail::timed_call<T>(
      [seconds](const std::function<void()>& run) { return detail::run_with_timeout(seconds, run); }, action);
}

// action(activity) under the idle timeout: the window is request_timeout() as
// read at the start (the first window starts before the action runs); when a
// whole window passes without activity() being called, the call fails with
// idle_timed_out_message(window).
template <class F, class T = std::invoke_result_t<F&, Activity>>
typename detail::Timed<T>::type with_idle_timeout(F&& action) {
  return detail::timed_call<T>(
      [](const std::function<void(Activity)>& run) { return detail::run_with_idle_timeout(run); }, action);
}

// ---------------------------------------------------------------------------
// Responses read from an already open byte stream

// Reads up to `max` (> 0) bytes of the stream into `into` and answers how
// many: 0 only at the end of the stream. May block; a source that waits should
// watch current_stop_token() and throw Cancelled. A failure ends the reading.
using Byte_source = std::function<std::expected<std::size_t, Http_failure>(char* into, std::size_t max)>;

// Most bytes a stream reader buffers: a line together with its line end must
// fit in it.
inline constexpr std::size_t kMaxFlowBuffer = 52428800;

// Bytes received but not yet handed out; each byte is searched for a line end
// once.
class Line_buffer {
 public:
  std::size_t size() const { return data_.size() - start_; }
  bool empty() const { return size() == 0; }
  char front() const { return data_[start_]; }
  void append(std::string_view bytes) { data_.append(bytes); }
  // The next line without its LF or CR LF, when a LF is buffered.
  std::optional<std::string> take_line();
  // The first n bytes (n <= size()).
  std::string take(std::size_t n);

 private:
  void advance(std::size_t n);

  std::string data_;
  std::size_t start_ = 0;    // first byte not handed out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
};

// A buffered reader over a Byte_source; single-threaded. Every operation
// checks current_stop_token() before it reads (throwing Cancelled).
class Byte_reader {
 public:
  explicit Byte_reader(Byte_source source, std::size_t max_buffer = kMaxFlowBuffer)
      : source_(std::move(source)), max_buffer_(max_buffer) {}

  // The next line without its LF or CR LF; the bytes after the last LF (a
  // final CR removed) as the last line; nullopt at the end of the stream.
  // Fails with the source's failure, or with Kind::Failure "HTTP stream line
  // exceeds <max_buffer> bytes" when a line and its line end do not fit.
  std::expected<std::optional<std::string>, Http_failure> read_line();
  // Between 1 and `max` bytes, from the buffer or else one read; nullopt at
  // the end of the stream.
  std::expected<std::optional<std::string>, Http_failure> read_some(std::size_t max);
  // Steps over a CR, then over a LF, when they come next (the end of the
  // stream ends it quietly); anything else is left to be read.
  std::expected<void, Http_failure> skip_line_end();

  std::size_t max_buffer() const { return max_buffer_; }

 private:
  // Reads once more from the source (at most until the buffer is full);
  // false at the end of the stream or when the buffer is full.
  std::expected<bool, Http_failure> fill();

  Byte_source source_;
  std::size_t max_buffer_;
  Line_buffer buffer_;
  bool ended_ = false;
};

struct Response_head {
  int status = 0;
  std::string head;      // the status line and every header line, each + CR LF, then CR LF
  bool chunked = false;  // head_says_chunked(head)
  friend bool operator==(const Response_head&, const Response_head&) = default;
};

// Reads the status line and the header lines up to the empty line. Fails with
// Kind::Network when the stream ends first, with kBadStatus (Kind::Failure)
// when the status is not an integer, and with Kind::Failure when the head
// exceeds the reader's buffer limit.
std::expected<Response_head, Http_failure> read_response_headers(Byte_reader& reader);

// The next line of a body that runs to the end of the stream (Byte_reader::read_line).
std::expected<std::optional<std::string>, Http_failure> read_unchunked_line(Byte_reader& reader);

// What read_chunked_line keeps between lines of one body.
struct Chunk_state {
  Line_buffer pending;          // de-chunked bytes not yet handed out
  std::uint64_t chunk_left = 0; // bytes of the current chunk not yet read
  bool finished = false;        // the zero-size chunk has been read
};

// The next line of a chunked body, as soon as its bytes have arrived (a chunk
// is not awaited whole); after the zero-size chunk the bytes after the last
// LF come as the last line, then nullopt. Fails with kBadChunkSize
// (Kind::Failure) on a size line that is not hexadecimal (after its ';'
// extension is cut off), with Kind::Network when the stream ends before the
// zero-size chunk, and as read_line does for an overlong line.
std::expected<std::optional<std::string>, Http_failure> read_chunked_line(Byte_reader& reader, Chunk_state& state);

// Reads one response from `source` (through a buffer of at most max_buffer
// bytes). A status outside 200-299 gives Kind::Status with the first line of
// the body (de-chunked; the empty text when it cannot be read). Otherwise
// on_response runs with the status, the head as read_response_headers gives it
// (status line included) and the lines of the body; returning from it ends the
// reading. A failure while reading the head is returned before on_response
// runs; one while reading the body ends the lines (nullopt from then on) and
// is returned after on_response has returned. Exceptions of on_response
// propagate.
std::expected<void, Http_failure> do_request_streaming_with_flow(Byte_source source,
                                                                 const Response_handler& on_response,
                                                                 std::size_t max_buffer = kMaxFlowBuffer);

// ---------------------------------------------------------------------------
// Whole exchanges as results

struct exec_response {
  int status = 0;
  std::string head;  // status line and headers, without the empty line
  std::string body;  // de-chunked when head_says_chunked(head)
  friend bool operator==(const exec_response&, const exec_response&) = default;
};

// do_request answered as a result: any status gives the triple. A network
// failure gives Http_server_error "Network error"; any other failure
// (timeout, TLS configuration, size limit, an unreadable status or chunk size)
// gives Http_bad_request with its text. Throws only Cancelled.
std::expected<exec_response, http_error> exec_request(const parsed_url& url, std::string_view request_text);

}  // namespace vey::Http_client
