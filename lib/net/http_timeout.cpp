// Plain HTTP/1.1 over a POSIX TCP socket, with a deadline.
#include "net/http_timeout.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "net/http_common.hpp"
#include "net/tls_conn.hpp"
#include "platform/text.hpp"

namespace vey::Http_timeout {
namespace {

using Text::iequals_ascii;
using http_common::Steady;

// Only a gate: Request_clock reads the steady clock itself, but get_clock refuses to hand one out
// until this is set.
std::atomic<bool> g_clock_installed{false};

// Short enough that a stop request is noticed promptly.
constexpr int kSliceMs = 50;

failure io_failure(std::string_view what, int err) {
  // The description is null for a number the C library does not know.
  const char* desc = strerrordesc_np(err);
  return {failure::Kind::Io, fmt::format("{}: {}", what, desc ? desc : "unknown error")};
}

failure plain_failure(std::string message) { return {failure::Kind::Failure, std::move(message)}; }

// Sole owner of a descriptor, closed on destruction. A moved-from socket holds -1 and closes
// nothing, so a descriptor is never closed twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// What ends a wait: the deadline (with its seconds for the message) or a stop request.
struct Limits {
  // The default means no deadline; wait_for then ends only on readiness, an error or a stop
  // request.
  Steady::time_point deadline = Steady::time_point::max();
  // Used for the message only; changing it does not move the deadline.
  double seconds = 0;
  std::stop_token stop;
  std::size_t max_bytes = kMaxResponse;
};

// Waits for `events` on fd. Throws Cancelled on a stop request; fails at the deadline.
std::expected<void, failure> wait_for(int fd, short events, const Limits& limits) {
  while (true) {
    // Checked before the deadline, so a request that is both stopped and late counts as cancelled.
    if (limits.stop.stop_requested()) throw Cancelled();
    if (Steady::now() >= limits.deadline) return std::unexpected(failure{failure::Kind::Timed_out, timed_out_message(limits.seconds)});
    pollfd p{fd, events, 0};
    // Waits in slices of at most kSliceMs, because poll itself does not see the stop token. A
    // slice that runs out gives 0 and the loop checks both limits again.
    int rc = ::poll(&p, 1, http_common::wait_ms(limits.deadline, kSliceMs));
    if (rc < 0 && errno != EINTR) return std::unexpected(io_failure("poll", errno));
    // Readiness includes POLLERR and POLLHUP; the caller's next socket call brings out the actual
    // error.
    if (rc > 0) return {};
  }
}

// The explicit length 3 keeps the NUL in the set; without it the view would end before it.
bool has_forbidden_char(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// Names the first part of the request that could break out of its line: a CR or LF in a path or
// header would start a new header or even a second request. The body is not checked, as it may
// hold any bytes.
std::optional<std::string> forbidden_field(std::string_view host, std::string_view method, std::string_view path,
                                           const header_list& headers) {
  if (has_forbidden_char(method)) return "method";
  if (has_forbidden_char(path)) return "path";
  if (has_forbidden_char(host)) return "host";
  for (const auto& [name, value] : headers) {
    if (has_forbidden_char(name)) return "header name";
    // The name has passed its own check by now, so it can be put in the message.
    if (has_forbidden_char(value)) return fmt::format("value of header {}", name);
  }
  return std::nullopt;
}

// Builds the whole request as one string. Connection: close is always sent, because receive_all
// finds the end of a response only by the peer closing.
std::string request_text(std::string_view host, std::string_view method, std::string_view path,
                         const header_list& headers, std::string_view body) {
  std::string out;
  out.reserve(128 + host.size() + path.size() + body.size());
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
    has_length = has_length || iequals_ascii(name, "Content-Length");
  }
  // A caller's own Content-Length wins, so the header is not sent twice. An empty body gets none.
  if (!body.empty() && !has_length) out.append(fmt::format("Content-Length: {}\r\n", body.size()));
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

// An IPv6 literal stands in brackets in a URL, but the address functions want it bare.
// request_text still gets the host with its brackets, as the Host header needs them.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::expected<Socket, failure> connect_to(const std::string& address, int port, const Limits& limits) {
  addrinfo hints{};
  // The address comes from resolve_host and is already numeric, so these flags keep getaddrinfo
  // from doing a second name lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &info); rc != 0) {
    return std::unexpected(failure{failure::Kind::Io, fmt::format("{}: {}", address, ::gai_strerror(rc))});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(info, &::freeaddrinfo);
  // The socket is non-blocking so that each wait goes through wait_for, where the deadline and
  // stop request are seen.
  Socket sock(::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return std::unexpected(io_failure("socket", errno));
  std::string where = fmt::format("connect {}:{}", address, port);
  if (::connect(sock.fd(), info->ai_addr, info->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on and the
    // socket turns writable when it ends.
    if (errno != EINPROGRESS) return std::unexpected(io_failure(where, errno));
    if (auto ready = wait_for(sock.fd(), POLLOUT, limits); !ready) return std::unexpected(ready.error());
    // Being writable only says that the attempt is over; SO_ERROR says whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(io_failure(where, err));
  }
  return sock;
}

std::expected<void, failure> send_all(int fd, std::string_view data, const Limits& limits) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the process by default.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the data, so the loop goes on with what is left.
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = wait_for(fd, POLLOUT, limits); !ready) return ready;
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(io_failure("send", errno));
    }
  }
  return {};
}

// Everything the peer sends until it closes the connection.
std::expected<std::string, failure> receive_all(int fd, const Limits& limits) {
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return data;
    if (n > 0) {
      // Checked before appending, so `data` never grows past max_bytes. A response of exactly that
      // size is accepted.
      if (data.size() + static_cast<std::size_t>(n) > limits.max_bytes) {
        return std::unexpected(plain_failure(fmt::format("HTTP response exceeds {} bytes", limits.max_bytes)));
      }
      data.append(buf, static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_for(fd, POLLIN, limits); !ready) return std::unexpected(ready.error());
    } else if (errno != EINTR) {
      return std::unexpected(io_failure("recv", errno));
    }
  }
}

// The next line of `data` from `pos` without LF or CR LF; nullopt when no LF follows.
std::optional<std::string_view> take_line(std::string_view data, std::size_t& pos) {
  // `pos` moves only when a whole line is there. In "ab\r\ncd" from 0 the line is "ab" and pos
  // becomes 4; the next call finds no LF, gives nullopt and leaves pos at 4.
  auto nl = data.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(pos, nl - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

// Takes the field after the first blank: "HTTP/1.1 200 OK" gives 200, and so does a line without a
// reason phrase. A missing field or one that is not wholly a number gives 0.
int status_of(std::string_view status_line) {
  auto blank = status_line.find(' ');
  if (blank == std::string_view::npos) return 0;
  auto rest = status_line.substr(blank + 1);
  auto field = Text::trim_c_space(rest.substr(0, rest.find(' ')));
  int status = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), status);
  if (ec != std::errc{} || end != field.data() + field.size()) return 0;
  return status;
}

// The status and header lines of `data`, and where the body starts; nullopt
// while the head is incomplete.
std::optional<std::pair<response, std::size_t>> parse_head(std::string_view data) {
  std::size_t pos = 0;
  auto status_line = take_line(data, pos);
  if (!status_line) return std::nullopt;
  response out;
  out.status = status_of(*status_line);
  while (true) {
    auto line = take_line(data, pos);
    if (!line) return std::nullopt;
    if (Text::trim_c_space(*line).empty()) break;
    // Each header line ends in a plain LF here, whatever the peer sent; header_fields and
    // is_chunked split the text on it.
    out.headers.append(*line).push_back('\n');
  }
  return std::pair{std::move(out), pos};
}

// The body is everything after the head just as it arrived. A chunked one still has its size
// lines, which is_chunked can tell and dechunk removes.
std::expected<response, failure> parse_response(std::string_view data) {
  auto head = parse_head(data);
  if (!head) return std::unexpected(plain_failure("connection closed before the end of the response headers"));
  head->first.body = data.substr(head->second);
  return std::move(head->first);
}

std::expected<response, failure> exchange(std::string_view host, int port, bool https, std::string_view method,
                                          std::string_view path, const header_list& headers, std::string_view body,
                                          const Limits& limits) {
  // Refused before the name is resolved, so a bad request causes no network traffic.
  if (auto field = forbidden_field(host, method, path, headers)) {
    return std::unexpected(plain_failure(fmt::format("HTTP request refused: CR, LF or NUL in the {}", *field)));
  }
  auto address = resolve_host(host);
  if (!address) return std::unexpected(address.error());
  auto sock = connect_to(*address, port, limits);
  if (!sock) return std::unexpected(sock.error());
  if (https) return std::unexpected(plain_failure("TLS in raw_request not yet supported"));
  if (auto sent = send_all(sock->fd(), request_text(host, method, path, headers, body), limits); !sent) {
    return std::unexpected(sent.error());
  }
  auto data = receive_all(sock->fd(), limits);
  if (!data) return std::unexpected(data.error());
  return parse_response(*data);
}

// ---------------------------------------------------------------------------
// Exchanges following the response's framing, over TLS when asked.

// One connection: the socket, with TLS over it when the request is https.
struct Connection {
  Socket sock;
  Limits limits;
  // Declared after `sock`, so it is destroyed first, while the descriptor under it is still open.
  std::unique_ptr<detail::Tls_conn> tls;

  // The function holds `this`, so the Connection must neither move nor die while it is in use. It
  // reads `limits` on each wait, so a stop token set later takes effect.
  detail::socket_waiter waiter() const {
    return [fd = sock.fd(), this](short events) { return wait_for(fd, events, limits); };
  }

  std::expected<void, failure> send(std::string_view data) {
    if (tls) return tls->send_all(data, waiter());
    return send_all(sock.fd(), data, limits);
  }

  // Some bytes, or 0 when the peer has closed.
  std::expected<std::size_t, failure> receive(char* buf, std::size_t size) {
    if (tls) return tls->receive(buf, size, waiter());
    while (true) {
      const ssize_t n = ::recv(sock.fd(), buf, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = wait_for(sock.fd(), POLLIN, limits); !ready) return std::unexpected(ready.error());
      } else if (errno != EINTR) {
        return std::unexpected(io_failure("recv", errno));
      }
    }
  }
};

// The value of the first header `name` in a header text, or nullopt.
std::optional<std::string> header_value(std::string_view headers, std::string_view name) {
  // The value can be moved out because the list is a temporary that lives until the loop ends.
  for (auto& [field, value] : header_fields(headers))
    if (iequals_ascii(field, name)) return std::move(value);
  return std::nullopt;
}

struct Framing {
  enum class Kind { Until_close, Length, Chunked, Empty } kind = Kind::Until_close;
  std::size_t length = 0;
};

// Decides how the end of the body is found. The order matters: some statuses have no body whatever
// their headers say, and chunked coding overrides a Content-Length.
Framing framing_of(const response& head) {
  if ((head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304)
    return {Framing::Kind::Empty};
  if (auto coding = header_value(head.headers, "Transfer-Encoding")) {
    const std::string_view codings = *coding;
    // Only the last coding frames the body: "gzip, chunked" is chunked. With no comma the whole
    // value is the last coding.
    auto last = Text::trim_c_space(codings.substr(codings.rfind(',') == std::string_view::npos ? 0 : codings.rfind(',') + 1));
    if (iequals_ascii(last, "chunked")) return {Framing::Kind::Chunked};
  }
  if (auto length = header_value(head.headers, "Content-Length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The whole value must be a number that fits; otherwise the length is ignored and the body
    // runs until the peer closes.
    if (ec == std::errc{} && end == length->data() + length->size()) return {Framing::Kind::Length, n};
  }
  return {};
}

// Incomplete can still turn out well with more bytes; Malformed cannot.
enum class Progress { Complete, Incomplete, Malformed };

// Finds the end of a response head as bytes arrive, each line looked at once.
class Head_scanner {
 public:
  // Whether `data` (all bytes so far) holds the whole head.
  bool complete(std::string_view data) {
    while (true) {
      // Works on a copy, so pos_ stays at the start of a line that has only partly arrived and the
      // next call reads it again in full.
      std::size_t next = pos_;
      auto line = take_line(data, next);
      if (!line) return false;
      // A blank first line does not end the head, just as parse_head takes its first line as the
      // status line whatever it holds. The two must agree, since open_exchange uses parse_head's
      // result without a check.
      const bool status_line = pos_ == 0;
      pos_ = next;
      if (!status_line && Text::trim_c_space(*line).empty()) return true;
    }
  }

 private:
  std::size_t pos_ = 0;  // start of the first line not looked at
};

// De-chunks a body as bytes arrive, each byte looked at once.
class Dechunker {
 public:
  // Advances over `body` (the body bytes from the last rebase on).
  Progress advance(std::string_view body) {
    // Takes a chunk only when all of it is there. For "4\r\nabcd\r\n0\r\n\r\n" the data starts at
    // 3, pos_ moves to 9 after the chunk and to 12 after the zero size, and the blank line
    // completes the body at 14.
    while (true) {
      std::size_t next = pos_;
      auto line = take_line(body, next);
      if (!line) return Progress::Incomplete;
      // After the zero-size chunk come optional trailer lines; they are skipped up to the blank
      // line that ends the body.
      if (in_trailers_) {
        pos_ = next;
        if (line->empty()) return Progress::Complete;
        continue;
      }
      // Anything after a semicolon is a chunk extension and is ignored: "1a;x=y" means 26 bytes.
      auto digits = Text::trim_c_space(line->substr(0, line->find(';')));
      std::size_t size = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return Progress::Malformed;
      if (size == 0) {
        pos_ = next;
        in_trailers_ = true;
        continue;
      }
      // Written as a subtraction because next + size could overflow for a huge size. `next` is
      // never past the end of `body`.
      if (body.size() - next < size) return Progress::Incomplete;
      std::size_t after = next + size;
      auto rest = take_line(body, after);
      // With fewer than 2 bytes after the data the LF of a CR LF may still be on its way; with 2
      // or more it should have come.
      if (!rest) return body.size() - (next + size) < 2 ? Progress::Incomplete : Progress::Malformed;
      if (!rest->empty()) return Progress::Malformed;
      out_.append(body.substr(next, size));
      pos_ = after;
    }
  }
  // The bytes decoded since the last take.
  std::string take() { return std::exchange(out_, {}); }
  // Bytes of the body looked at for good; the next advance starts after them.
  std::size_t rebase() { return std::exchange(pos_, 0); }

 private:
  std::size_t pos_ = 0;  // start of the next size line (or trailer line)
  bool in_trailers_ = false;
  std::string out_;
};

// Receives once and adds to the running total, which covers head, size lines and body. A total
// equal to max_bytes is still allowed.
std::expected<std::size_t, failure> receive_counted(Connection& conn, char* buf, std::size_t size,
                                                    std::size_t& received) {
  auto n = conn.receive(buf, size);
  if (!n) return n;
  if (received + *n > conn.limits.max_bytes)
    return std::unexpected(plain_failure(fmt::format("HTTP response exceeds {} bytes", conn.limits.max_bytes)));
  received += *n;
  return n;
}

}  // namespace

// Lives on the heap behind a unique_ptr, so moving a streamed_response leaves `conn` at its
// address, which the functions made by waiter depend on.
struct streamed_response::State {
  explicit State(Connection c) : conn(std::move(c)) {}

  Connection conn;
  response head;        // status and header lines; body unused
  Framing framing;
  std::size_t received = 0;  // bytes of the response so far, head included
  std::string raw;           // body bytes received and not yet framed
  std::string out;           // framed body bytes not yet handed out
  std::size_t out_at = 0;    // how much of `out` is handed out
  Dechunker chunks;
  bool closed = false;  // the peer has closed
  bool done = false;    // the whole body is in `out`
  std::optional<failure> failed;

  // Moves the body bytes of `raw` into `out` as the framing says.
  void frame() {
    // Called once after the head and again after each receive, with `closed` set beforehand. It
    // leaves either `done`, `failed`, or neither when more bytes are needed.
    switch (framing.kind) {
      case Framing::Kind::Empty: done = true; break;
      case Framing::Kind::Until_close:
        out.append(raw);
        raw.clear();
        done = closed;
        break;
      case Framing::Kind::Length: {
        // With 10 bytes due and 4 in `raw`, 4 go to `out` and length becomes 6, so length always
        // means the bytes still missing.
        const std::size_t n = std::min(raw.size(), framing.length);
        out.append(raw, 0, n);
        framing.length -= n;
        raw.clear();  // bytes after the body are not the body's
        done = framing.length == 0;
        if (!done && closed) failed = plain_failure("HTTP response ended before its Content-Length");
        break;
      }
      case Framing::Kind::Chunked: {
        const Progress progress = chunks.advance(raw);
        // Chunks decoded before a fault are still kept, and read hands them out before it reports
        // the failure.
        out.append(chunks.take());
        // The two must go together: rebase sets the decoder's position back to 0, which is right
        // only once the same bytes are gone from `raw`.
        raw.erase(0, chunks.rebase());
        done = progress == Progress::Complete;
        if (progress == Progress::Malformed) failed = plain_failure("HTTP response has a malformed chunked body");
        if (progress == Progress::Incomplete && closed)
          failed = plain_failure("HTTP response ended inside its chunked body");
        break;
      }
    }
  }
};

// The special members are defined in this place because destroying the unique_ptr needs the
// complete State.
streamed_response::streamed_response(std::unique_ptr<State> s) : s_(std::move(s)) {}
streamed_response::streamed_response(streamed_response&&) noexcept = default;
streamed_response& streamed_response::operator=(streamed_response&&) noexcept = default;
streamed_response::~streamed_response() = default;

int streamed_response::status() const { return s_->head.status; }

const std::string& streamed_response::headers() const { return s_->head.headers; }

// Gives some body bytes, or 0 at the end of the body. `buf` must not be empty, or 0 would no
// longer mean the end. The deadline set at opening still holds, while the stop token is replaced
// on each call.
std::expected<std::size_t, failure> streamed_response::read(std::span<char> buf, std::stop_token stop) {
  State& s = *s_;
  s.conn.limits.stop = std::move(stop);
  char chunk[16384];
  while (true) {
    // Bytes already framed go out first, before any failure or the end is reported.
    if (s.out_at < s.out.size()) {
      const std::size_t n = std::min(buf.size(), s.out.size() - s.out_at);
      std::copy_n(s.out.data() + s.out_at, n, buf.data());
      s.out_at += n;
      if (s.out_at == s.out.size()) {
        s.out.clear();
        s.out_at = 0;
      }
      return n;
    }
    if (s.failed) return std::unexpected(*s.failed);
    if (s.done) return 0;
    auto n = receive_counted(s.conn, chunk, sizeof chunk, s.received);
    if (!n) {
      // Remembered, so each later read gives the same failure and the broken connection is not
      // used again.
      s.failed = n.error();
      continue;
    }
    // frame must also run when nothing arrived: the close completes a body that runs until close
    // and makes a counted or chunked one fail as cut short.
    s.closed = *n == 0;
    s.raw.append(chunk, *n);
    s.frame();
  }
}

namespace {

// Connects, sends the request and reads just far enough to have the whole head; the body is left
// to read. A failure on the way destroys the State, which closes the connection.
std::expected<streamed_response, failure> open_exchange(std::string_view host, int port, bool https,
                                                        const tls_upgrade& upgrade, std::string_view method,
                                                        std::string_view target, const header_list& headers,
                                                        std::string_view body, const Limits& limits) {
  if (auto field = forbidden_field(host, method, target, headers)) {
    return std::unexpected(plain_failure(fmt::format("HTTP request refused: CR, LF or NUL in the {}", *field)));
  }
  // Tested before connecting, so an https request never goes out in plain text for want of an
  // upgrade.
  if (https && !upgrade) return std::unexpected(plain_failure("TLS upgrade missing for https"));
  auto address = resolve_host(host);
  if (!address) return std::unexpected(address.error());
  auto sock = connect_to(*address, port, limits);
  if (!sock) return std::unexpected(sock.error());
  // The State is made before the TLS handshake because the waiter given to `upgrade` points to
  // this Connection, which must be in its final place.
  auto s = std::make_unique<streamed_response::State>(Connection{std::move(*sock), limits, nullptr});
  Connection& conn = s->conn;
  if (https) {
    auto tls = upgrade(conn.sock.fd(), conn.waiter());
    if (!tls) return std::unexpected(tls.error());
    conn.tls = std::move(*tls);
  }
  if (auto sent = conn.send(request_text(host, method, target, headers, body)); !sent)
    return std::unexpected(sent.error());

  std::string data;
  Head_scanner scanner;
  char buf[16384];
  while (true) {
    auto n = receive_counted(conn, buf, sizeof buf, s->received);
    if (!n) return std::unexpected(n.error());
    data.append(buf, *n);
    if (scanner.complete(data)) break;
    if (*n == 0) return std::unexpected(plain_failure("connection closed before the end of the response headers"));
  }
  // Has a value here, because the scanner accepted the same bytes.
  auto head = parse_head(data);
  s->head = std::move(head->first);
  s->framing = framing_of(s->head);
  // The last receive may have brought the start of the body along with the head.
  s->raw = data.substr(head->second);
  // Settles a body that is empty or already here, so read does not wait for bytes that will not
  // come, as after a 204.
  s->frame();
  return streamed_response(std::move(s));
}

}  // namespace

// Seconds since an arbitrary start, so only differences between two readings mean something.
double Request_clock::now() const noexcept {
  return std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
}

void set_clock() { g_clock_installed.store(true); }

void reset_clock_for_tests() { g_clock_installed.store(false); }

std::expected<Request_clock, std::string> get_clock() {
  if (!g_clock_installed.load()) return std::unexpected(std::string("Http_timeout clock not set"));
  return Request_clock{};
}

// Rounded to whole seconds: 1.6 is shown as 2s.
std::string timed_out_message(double seconds) { return fmt::format("HTTP request timed out after {:.0f}s", seconds); }

// Gives an address as text. A host that is already an address is returned without its brackets and
// without a lookup; for a name, the first result is taken.
std::expected<std::string, failure> resolve_host(std::string_view host) {
  std::string name(strip_brackets(host));
  in6_addr probe{};
  if (::inet_pton(AF_INET, name.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, name.c_str(), &probe) == 1) {
    return name;
  }
  addrinfo hints{};
  // Without a socket type getaddrinfo lists each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &info); rc != 0) {
    if (rc == EAI_NODATA) return std::unexpected(plain_failure("DNS: " + name));
    return std::unexpected(failure{failure::Kind::Io, fmt::format("{}: {}", name, ::gai_strerror(rc))});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(info, &::freeaddrinfo);
  if (info == nullptr) return std::unexpected(plain_failure("DNS: " + name));
  char text[INET6_ADDRSTRLEN] = {};
  // The address sits at a different place in the IPv4 and IPv6 structures, so the family picks the
  // cast.
  const void* addr = info->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(info->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(info->ai_addr)->sin_addr);
  if (::inet_ntop(info->ai_family, addr, text, sizeof text) == nullptr) return std::unexpected(plain_failure("DNS: " + name));
  return std::string(text);
}

// Has no deadline and does not need the clock, but a stop request on the current token still ends
// its waits.
std::expected<response, failure> raw_request(std::string_view host, int port, bool https, std::string_view method,
                                             std::string_view path, const header_list& headers,
                                             std::string_view body, std::size_t max_response) {
  return exchange(host, port, https, method, path, headers, body,
                  Limits{Steady::time_point::max(), 0, current_stop_token(), max_response});
}

std::expected<response, failure> request_with_timeout(double timeout, std::string_view host, int port, bool https,
                                                      std::string_view method, std::string_view path,
                                                      const header_list& headers, std::string_view body,
                                                      std::size_t max_response) {
  if (auto clock = get_clock(); !clock) return std::unexpected(plain_failure(clock.error()));
  // One deadline, fixed here, for connecting, sending and receiving together; it does not start
  // again with each step.
  Limits limits{http_common::after(Steady::now(), timeout), timeout, current_stop_token(), max_response};
  return exchange(host, port, https, method, path, headers, body, limits);
}

// Reads a whole response through the streaming path, so the body comes back with its framing
// removed, unlike that of request_with_timeout.
std::expected<response, failure> get_with_timeout(double timeout, std::string_view host, int port, bool https,
                                                  std::string_view target, const header_list& headers,
                                                  std::size_t max_response) {
  const std::string name(host);
  // Holds `name` by reference, which works because the upgrade is called only while
  // open_with_timeout runs.
  const tls_upgrade verifying = [&name](int fd, const detail::socket_waiter& wait) {
    return detail::Tls_conn::connect(fd, name, wait);
  };
  auto opened = open_with_timeout(timeout, host, port, https, verifying, "GET", target, headers, {}, max_response);
  if (!opened) return std::unexpected(opened.error());
  // The headers stay as sent and may still say chunked although the body is already decoded, so do
  // not pass this body to dechunk.
  response out{opened->status(), opened->headers(), {}};
  char buf[16384];
  while (true) {
    auto n = opened->read(buf, current_stop_token());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.body.append(buf, *n);
  }
}

std::expected<streamed_response, failure> open_with_timeout(double timeout, std::string_view host, int port,
                                                            bool https, const tls_upgrade& upgrade,
                                                            std::string_view method, std::string_view target,
                                                            const header_list& headers, std::string_view body,
                                                            std::size_t max_response) {
  if (auto clock = get_clock(); !clock) return std::unexpected(plain_failure(clock.error()));
  // Stored with the connection, so the same deadline also covers later reads of the body.
  Limits limits{http_common::after(Steady::now(), timeout), timeout, current_stop_token(), max_response};
  return open_exchange(host, port, https, upgrade, method, target, headers, body, limits);
}

header_list header_fields(std::string_view header_text) {
  header_list fields;
  while (!header_text.empty()) {
    const auto nl = header_text.find('\n');
    const std::string_view line = header_text.substr(0, nl);
    header_text = nl == std::string_view::npos ? std::string_view() : header_text.substr(nl + 1);
    const auto colon = line.find(':');
    // Lines without a colon are skipped. The split is at the first colon, so "X: a:b" gives X and
    // a:b; order and repeated names are kept.
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(Text::trim_c_space(line.substr(0, colon)), Text::trim_c_space(line.substr(colon + 1)));
  }
  return fields;
}

namespace {

// Blanks, tabs and the CR of a line that ended in CR LF.
std::string_view trim_line(std::string_view s) { return Text::trim(s, " \t\r"); }

}  // namespace

bool is_chunked(std::string_view headers) {
  bool chunked = false;
  while (!headers.empty()) {
    auto nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    headers = nl == std::string_view::npos ? std::string_view() : headers.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !iequals_ascii(trim_line(line.substr(0, colon)), "Transfer-Encoding"))
      continue;
    std::string_view codings = line.substr(colon + 1);
    std::string_view last = trim_line(codings.substr(codings.rfind(',') == std::string_view::npos ? 0 : codings.rfind(',') + 1));
    // Overwritten by each Transfer-Encoding line, so the last one decides: "gzip, chunked" gives
    // true and "chunked, gzip" false.
    chunked = iequals_ascii(last, "chunked");
  }
  return chunked;
}

// Decodes a body that is held whole, so running out of data is an error here and not a reason to
// wait. "3\r\nabc\r\n0\r\n" gives abc: pos goes from 3 to 6 to 8, where the zero size ends it.
std::expected<std::string, std::string> dechunk(std::string_view body, std::size_t max_bytes) {
  const auto malformed = [] { return std::unexpected(std::string("malformed chunked answer body")); };
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return malformed();
    std::string_view size_text = trim_line(body.substr(pos, nl - pos));
    size_text = trim_line(size_text.substr(0, size_text.find(';')));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc{} || end != size_text.data() + size_text.size()) return malformed();
    pos = nl + 1;
    if (size == 0) return out;  // trailers, if any, are not read
    // `out` never exceeds max_bytes, so the subtraction cannot wrap. It also refuses a huge size
    // before anything is copied.
    if (size > max_bytes - out.size())
      return std::unexpected(fmt::format("answer body exceeds {} bytes", max_bytes));
    if (size > body.size() - pos) return malformed();
    out.append(body.substr(pos, size));
    pos += size;
    // The line end after the data may be CR LF or a bare LF; anything else means that the size was
    // wrong.
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return malformed();
    }
  }
}

}  // namespace vey::Http_timeout
