// The transport of Http_client: libcurl driven through a multi handle on the
// calling thread, so that deadlines, the idle window and stop requests are
// checked between short waits. No caller code runs inside a libcurl callback:
// the callbacks only copy bytes, and lines are handed over between waits.
#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/descriptors.hpp"
#include "platform/fiber.hpp"
#include "platform/forks.hpp"
#include "providers/http_client.hpp"
#include "net/http_common.hpp"
#include "net/http_timeout.hpp"
#include "platform/text.hpp"

namespace vey::Http_client {
namespace {

using Text::iequals_ascii;
using http_common::Steady;

std::atomic<double> g_request_timeout{60.0};

// Longest single wait; the stop callback also wakes a wait at once.
constexpr int kSliceMs = 100;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line from libcurl: blanks and tabs before, the line end too after.
std::string_view trim_ows(std::string_view s) { return Text::trim_right(Text::trim_left(s, " \t"), " \t\r\n"); }

// The one place where libcurl's result codes become our failures.
Http_failure failure_of(CURLcode code, const char* detail, bool body_too_large) {
  std::string reason = detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_WRITE_ERROR:
      if (body_too_large) {
        return {Http_failure::Kind::Failure, 0, body_too_large_message()};
      }
      return {Http_failure::Kind::Network, 0, reason};
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return {Http_failure::Kind::Failure, 0, "TLS configuration error: " + reason};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return {Http_failure::Kind::Failure, 0, reason};
    default:
      return {Http_failure::Kind::Network, 0, reason};
  }
}

// Connection sockets made close-on-exec as they are made.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Handles kept across requests: a multi handle (making one opens a socket
// pair for its wake-ups) with its easy handle (making one allocates its
// buffers). They go back only once the easy handle was removed from the multi
// handle and reset to its defaults, so they hold no transfer and no option of
// the request before; each request still opens its own connection, which the
// "Connection: close" exchange ends.
class Handle_pool {
 public:
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  // Kept handles, or new ones (null where libcurl could not make them).
  static Handles take() {
    Handle_pool& pool = instance();
    {
      std::lock_guard l(pool.m_);
      if (!pool.idle_.empty()) {
        Handles kept = pool.idle_.back();
        pool.idle_.pop_back();
        return kept;
      }
    }
    return {pool.new_multi(), curl_easy_init()};
  }

  // Closes every idle pair of handles (and the multi handle's socket pair).
  static void release_idle() {
    std::vector<Handles> idle;
    {
      Handle_pool& pool = instance();
      std::lock_guard l(pool.m_);
      idle.swap(pool.idle_);
    }
    for (Handles h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }

  // Precondition: `h.easy` is not in `h.multi`.
  static void give_back(Handles h) {
    if (h.easy) {
      curl_easy_reset(h.easy);
      // The reset turns signal handling back on, and with it libcurl would
      // change SIGPIPE's action around a cleanup: a process-wide lock that
      // thousands of threads contend for.
      curl_easy_setopt(h.easy, CURLOPT_NOSIGNAL, 1L);
    }
    if (h.multi && h.easy) {
      Handle_pool& pool = instance();
      std::lock_guard l(pool.m_);
      if (pool.idle_.size() < kKept) {
        pool.idle_.push_back(h);
        return;
      }
    }
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }

 private:
  static constexpr std::size_t kKept = 256;

  // A new multi handle (null when libcurl could not make one) whose
  // descriptors are close-on-exec. Making one opens a socket pair for its
  // wake-ups, which this libcurl leaves inheritable; without the mark, every
  // child that the host starts would hold the pairs of all idle handles.
  CURLM* new_multi() { return multi_watch_.run([] { return curl_multi_init(); }); }

  // Never destroyed: threads may still return handles while the process exits.
  // A child made by fork() keeps a pool of its own: the idle handles it
  // inherited share their wake-up socket pairs with the parent's, and the
  // pool's mutex may have been held by a thread that does not exist there.
  static Handle_pool& instance() {
    static Forks::Per_process<Handle_pool> pool;
    return pool.get();
  }

  std::mutex m_;
  std::vector<Handles> idle_;  // guarded by m_
  Descriptors::Shared_watch multi_watch_;  // around the making of multi handles
};

// One request on one easy handle inside a multi handle of the pool.
class Transfer {
 public:
  Transfer(const parsed_url& url, std::string_view request_text, std::size_t buffer_limit)
      : buffer_limit_(buffer_limit), stop_(current_stop_token()) {
    global_init();
    parsed_request request = parse_raw_request(request_text);
    body_ = std::move(request.body);
    url_ = fmt::format("{}://{}:{}{}", url.is_https ? "https" : "http", url.host, url.port, request.target);
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      // An empty value is written "Name;": "Name:" would remove the header.
      append_header(value.empty() ? name + ";" : name + ": " + value);
      has_content_type = has_content_type || iequals_ascii(name, "Content-Type");
    }
    // Keep libcurl from adding headers of its own.
    append_header("Accept:");
    append_header("Expect:");
    if (!has_content_type) append_header("Content-Type:");

    const Handle_pool::Handles handles = Handle_pool::take();
    multi_ = handles.multi;
    easy_ = handles.easy;
    if (!easy_ || !multi_ || !headers_ok_) {
      setup_error_ = CURLE_OUT_OF_MEMORY;
      return;
    }
    setup_error_ = configure();
    if (setup_error_ == CURLE_OK && curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
      setup_error_ = CURLE_OUT_OF_MEMORY;
    }
    if (setup_error_ == CURLE_OK) {
      added_ = true;
      wake_.emplace(stop_, [this] { curl_multi_wakeup(multi_); });
    }
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    wake_.reset();
    if (added_) curl_multi_remove_handle(multi_, easy_);
    Handle_pool::give_back({multi_, easy_});
    curl_slist_free_all(headers_);
  }

  enum class Wait { Ready, Deadline };

  // Drives the transfer until `ready()` holds or it has ended, or the deadline
  // passes. Throws Cancelled on a stop request.
  template <class Ready>
  Wait run_until(Ready ready, Steady::time_point deadline) {
    while (true) {
      if (stop_.stop_requested()) throw Cancelled();
      if (setup_error_ != CURLE_OK) {
        finish(setup_error_);
        return Wait::Ready;
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      if (callback_failure_) std::rethrow_exception(std::exchange(callback_failure_, nullptr));
      collect_result();
      if (ready() || done_) return Wait::Ready;
      if (Steady::now() >= deadline) return Wait::Deadline;
      curl_multi_poll(multi_, nullptr, 0, http_common::wait_ms(deadline, kSliceMs), nullptr);
    }
  }

  bool head_done() const { return head_done_; }
  bool done() const { return done_; }
  bool ok() const { return done_ && result_ == CURLE_OK; }
  int status() const { return status_; }
  const header_list& headers() const { return headers_list_; }
  Http_failure failure() const { return failure_of(result_, errbuf_, too_large_); }

  std::string_view pending() const { return std::string_view(data_).substr(consumed_); }
  void consume(std::size_t n) {
    consumed_ += n;
    if (consumed_ > 65536 && consumed_ * 2 > data_.size()) {
      data_.erase(0, consumed_);
      consumed_ = 0;
    }
  }
  std::string take_all() {
    std::string out = data_.substr(consumed_);
    data_.clear();
    consumed_ = 0;
    return out;
  }

 private:
  void append_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (next) {
      headers_ = next;
    } else {
      headers_ok_ = false;
    }
  }

  CURLcode configure() {
    errbuf_[0] = '\0';
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_ERRORBUFFER, errbuf_);
    set(CURLOPT_URL, url_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_NOSIGNAL, 1L);
    // The multi handle outlives the request: no connection may stay in its cache.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROXY, "");  // a direct connection, whatever the environment says
    set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body_.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // A kept easy handle would otherwise resume the TLS session of an earlier
    // request: every request shakes hands as a new client.
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(CURLOPT_CAPATH, dir);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    return rc;
  }

  void collect_result() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
    }
  }

  void finish(CURLcode result) {
    done_ = true;
    result_ = result;
  }

  // The callbacks let no exception reach libcurl: a failure (no memory for
  // the copy) aborts the transfer and is rethrown once libcurl has returned.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    try {
      transfer.header_line(std::string_view(data, size * count));
      return size * count;
    } catch (...) {
      transfer.callback_failure_ = std::current_exception();
      return 0;
    }
  }

  void header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response head (after an interim 1xx one).
      headers_list_.clear();
      head_done_ = false;
      // The line still has its line end, which may be a bare LF after the status.
      status_ = parse_status_line(trim_ows(line)).value_or(0);
      return;
    }
    if (head_done_) return;  // trailers
    if (trim_ows(line).empty()) {
      head_done_ = status_ >= 200;
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_list_.empty()) {
      headers_list_.back().second.append(" ").append(trim_ows(line));
      return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers_list_.emplace_back(std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1))));
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<Transfer*>(self);
    try {
      return transfer.body_bytes(std::string_view(data, size * count));
    } catch (...) {
      transfer.callback_failure_ = std::current_exception();
      return 0;
    }
  }

  std::size_t body_bytes(std::string_view bytes) {
    if (data_.size() - consumed_ + bytes.size() > buffer_limit_) {
      too_large_ = true;
      return 0;  // aborts the transfer with CURLE_WRITE_ERROR
    }
    data_.append(bytes);
    return bytes.size();
  }

  std::size_t buffer_limit_;
  std::stop_token stop_;
  std::string url_;
  std::string body_;  // libcurl reads the request body from here
  curl_slist* headers_ = nullptr;
  bool headers_ok_ = true;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  CURLcode setup_error_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
  std::optional<std::stop_callback<std::function<void()>>> wake_;

  // Response, written by the callbacks.
  int status_ = 0;
  header_list headers_list_;
  bool head_done_ = false;
  std::string data_;
  std::size_t consumed_ = 0;
  bool too_large_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::exception_ptr callback_failure_;  // raised inside a callback, rethrown after it
};

Steady::time_point request_deadline(Steady::time_point start) {
  if (!clock_installed()) return Steady::time_point::max();
  return http_common::after(start, request_timeout());
}

// The line reader of one streamed response, with the idle window.
class Stream_reader final : public Line_reader {
 public:
  Stream_reader(Transfer& transfer, std::optional<double> window, Steady::time_point window_end)
      : transfer_(transfer), window_(window), window_end_(window_end) {}

  std::optional<std::string> next_line() override {
    std::optional<std::string> line = read();
    activity_ = true;
    return line;
  }

  // The first line of an error body: the empty text when it cannot be read.
  std::string first_line() { return read().value_or(std::string()); }

  bool idle_fired() const { return idle_fired_; }
  double window() const { return window_.value_or(0); }

 private:
  std::optional<std::string> read() {
    while (!ended_) {
      std::string_view pending = transfer_.pending();
      if (auto nl = pending.find('\n'); nl != std::string_view::npos) {
        std::string line(pending.substr(0, nl));
        if (line.ends_with('\r')) line.pop_back();
        transfer_.consume(nl + 1);
        return line;
      }
      if (transfer_.done()) {
        ended_ = true;
        // A last line without its line end counts only when the body ended cleanly.
        std::string rest = transfer_.take_all();
        if (!transfer_.ok() || rest.empty()) return std::nullopt;
        if (rest.ends_with('\r')) rest.pop_back();
        return rest;
      }
      wait_for_data();
    }
    return std::nullopt;
  }

  void wait_for_data() {
    auto has_line = [this] { return transfer_.pending().find('\n') != std::string_view::npos; };
    auto deadline = window_ ? window_end_ : Steady::time_point::max();
    if (transfer_.run_until(has_line, deadline) == Transfer::Wait::Ready) return;
    // A window has passed. Activity since it began opens a new one from now.
    if (activity_) {
      activity_ = false;
      window_end_ = http_common::after(Steady::now(), *window_);
      return;
    }
    idle_fired_ = true;
    ended_ = true;
  }

  Transfer& transfer_;
  std::optional<double> window_;
  Steady::time_point window_end_;
  bool activity_ = false;
  bool idle_fired_ = false;
  bool ended_ = false;
};

}  // namespace

std::string body_too_large_message() { return fmt::format("HTTP response body exceeds {} bytes", kMaxBody); }

std::string idle_timed_out_message(double seconds) {
  return fmt::format("HTTP stream timed out after {:.0f}s of inactivity", seconds);
}

void set_clock() { Http_timeout::set_clock(); }

bool clock_installed() { return Http_timeout::get_clock().has_value(); }

void set_request_timeout(double seconds) { g_request_timeout.store(seconds); }

void release_idle_transfers() { Handle_pool::release_idle(); }

double request_timeout() { return g_request_timeout.load(); }

std::expected<std::string, Http_failure> do_request(const parsed_url& url, std::string_view request_text) {
  auto deadline = request_deadline(Steady::now());
  Transfer transfer(url, request_text, kMaxBody);
  if (transfer.run_until([] { return false; }, deadline) == Transfer::Wait::Deadline) {
    return std::unexpected(Http_failure{Http_failure::Kind::Timed_out, 0, Http_timeout::timed_out_message(request_timeout())});
  }
  if (!transfer.ok()) return std::unexpected(transfer.failure());
  header_list kept;
  for (const auto& header : transfer.headers()) {
    if (!iequals_ascii(header.first, "Content-Length") && !iequals_ascii(header.first, "Transfer-Encoding")) kept.push_back(header);
  }
  return format_raw_response(transfer.status(), "OK", kept, transfer.take_all());
}

std::expected<void, Http_failure> do_request_streaming(const parsed_url& url, std::string_view request_text,
                                                       const Response_handler& on_response) {
  std::optional<double> window;
  if (clock_installed()) window = request_timeout();
  auto window_end = window ? http_common::after(Steady::now(), *window) : Steady::time_point::max();
  Transfer transfer(url, request_text, kMaxBody);
  if (transfer.run_until([&] { return transfer.head_done(); }, window_end) == Transfer::Wait::Deadline) {
    return std::unexpected(Http_failure{Http_failure::Kind::Timed_out, 0, idle_timed_out_message(*window)});
  }
  if (!transfer.head_done()) return std::unexpected(transfer.failure());

  Stream_reader reader(transfer, window, window_end);
  int status = transfer.status();
  if (status < 200 || status >= 300) {
    return std::unexpected(Http_failure{Http_failure::Kind::Status, status, reader.first_line()});
  }
  std::string head;
  for (const auto& [name, value] : transfer.headers()) {
    if (!head.empty()) head.append("\r\n");
    head.append(name).append(": ").append(value);
  }
  on_response(status, head, reader);
  if (reader.idle_fired()) {
    return std::unexpected(Http_failure{Http_failure::Kind::Timed_out, 0, idle_timed_out_message(reader.window())});
  }
  return {};
}

std::expected<exec_response, http_error> exec_request(const parsed_url& url, std::string_view request_text) {
  auto text = do_request(url, request_text);
  if (!text) {
    if (text.error().kind == Http_failure::Kind::Network) {
      return std::unexpected(http_error{http_error_kind::Http_server_error, "Network error"});
    }
    return std::unexpected(http_error{http_error_kind::Http_bad_request, std::move(text.error().message)});
  }
  auto [head, body] = split_response(*text);
  auto status = parse_status_line(head);
  if (!status) return std::unexpected(http_error{http_error_kind::Http_bad_request, std::move(status.error())});
  auto decoded = decode_body(head, body);
  if (!decoded) return std::unexpected(http_error{http_error_kind::Http_bad_request, std::move(decoded.error())});
  return exec_response{*status, std::move(head), std::move(*decoded)};
}

}  // namespace vey::Http_client
