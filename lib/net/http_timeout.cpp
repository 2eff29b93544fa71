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
#include "platform/text.hpp"

namespace vey::Http_timeout {
namespace {

using Text::iequals_ascii;
using http_common::Steady;

std::atomic<bool> g_clock_installed{false};

// Short enough that a stop request is noticed promptly.
constexpr int kSliceMs = 50;

failure io_failure(std::string_view what, int err) {
  const char* desc = strerrordesc_np(err);
  return {failure::Kind::Io, fmt::format("{}: {}", what, desc ? desc : "unknown error")};
}

failure plain_failure(std::string message) { return {failure::Kind::Failure, std::move(message)}; }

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
  Steady::time_point deadline = Steady::time_point::max();
  double seconds = 0;
  std::stop_token stop;
  std::size_t max_bytes = kMaxResponse;
};

// Waits for `events` on fd. Throws Cancelled on a stop request; fails at the deadline.
std::expected<void, failure> wait_for(int fd, short events, const Limits& limits) {
  while (true) {
    if (limits.stop.stop_requested()) throw Cancelled();
    if (Steady::now() >= limits.deadline) return std::unexpected(failure{failure::Kind::Timed_out, timed_out_message(limits.seconds)});
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, http_common::wait_ms(limits.deadline, kSliceMs));
    if (rc < 0 && errno != EINTR) return std::unexpected(io_failure("poll", errno));
    if (rc > 0) return {};
  }
}

bool has_forbidden_char(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::optional<std::string> forbidden_field(std::string_view host, std::string_view method, std::string_view path,
                                           const header_list& headers) {
  if (has_forbidden_char(method)) return "method";
  if (has_forbidden_char(path)) return "path";
  if (has_forbidden_char(host)) return "host";
  for (const auto& [name, value] : headers) {
    if (has_forbidden_char(name)) return "header name";
    if (has_forbidden_char(value)) return fmt::format("value of header {}", name);
  }
  return std::nullopt;
}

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
  if (!body.empty() && !has_length) out.append(fmt::format("Content-Length: {}\r\n", body.size()));
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::expected<Socket, failure> connect_to(const std::string& address, int port, const Limits& limits) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::string port_text = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), port_text.c_str(), &hints, &info); rc != 0) {
    return std::unexpected(failure{failure::Kind::Io, fmt::format("{}: {}", address, ::gai_strerror(rc))});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(info, &::freeaddrinfo);
  Socket sock(::socket(info->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return std::unexpected(io_failure("socket", errno));
  std::string where = fmt::format("connect {}:{}", address, port);
  if (::connect(sock.fd(), info->ai_addr, info->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(io_failure(where, errno));
    if (auto ready = wait_for(sock.fd(), POLLOUT, limits); !ready) return std::unexpected(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(io_failure(where, err));
  }
  return sock;
}

std::expected<void, failure> send_all(int fd, std::string_view data, const Limits& limits) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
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
  auto nl = data.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = data.substr(pos, nl - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = nl + 1;
  return line;
}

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

std::expected<response, failure> parse_response(std::string_view data) {
  const auto closed = plain_failure("connection closed before the end of the response headers");
  std::size_t pos = 0;
  auto status_line = take_line(data, pos);
  if (!status_line) return std::unexpected(closed);
  response out;
  out.status = status_of(*status_line);
  while (true) {
    auto line = take_line(data, pos);
    if (!line) return std::unexpected(closed);
    if (Text::trim_c_space(*line).empty()) break;
    out.headers.append(*line).push_back('\n');
  }
  out.body = data.substr(pos);
  return out;
}

std::expected<response, failure> exchange(std::string_view host, int port, bool https, std::string_view method,
                                          std::string_view path, const header_list& headers, std::string_view body,
                                          const Limits& limits) {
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

}  // namespace

double Request_clock::now() const noexcept {
  return std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
}

void set_clock() { g_clock_installed.store(true); }

void reset_clock_for_tests() { g_clock_installed.store(false); }

std::expected<Request_clock, std::string> get_clock() {
  if (!g_clock_installed.load()) return std::unexpected(std::string("Http_timeout clock not set"));
  return Request_clock{};
}

std::string timed_out_message(double seconds) { return fmt::format("HTTP request timed out after {:.0f}s", seconds); }

std::expected<std::string, failure> resolve_host(std::string_view host) {
  std::string name(strip_brackets(host));
  in6_addr probe{};
  if (::inet_pton(AF_INET, name.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, name.c_str(), &probe) == 1) {
    return name;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &info); rc != 0) {
    if (rc == EAI_NODATA) return std::unexpected(plain_failure("DNS: " + name));
    return std::unexpected(failure{failure::Kind::Io, fmt::format("{}: {}", name, ::gai_strerror(rc))});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(info, &::freeaddrinfo);
  if (info == nullptr) return std::unexpected(plain_failure("DNS: " + name));
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = info->ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(info->ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(info->ai_addr)->sin_addr);
  if (::inet_ntop(info->ai_family, addr, text, sizeof text) == nullptr) return std::unexpected(plain_failure("DNS: " + name));
  return std::string(text);
}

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
  Limits limits{http_common::after(Steady::now(), timeout), timeout, current_stop_token(), max_response};
  return exchange(host, port, https, method, path, headers, body, limits);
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
    chunked = iequals_ascii(last, "chunked");
  }
  return chunked;
}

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
    if (size > max_bytes - out.size())
      return std::unexpected(fmt::format("answer body exceeds {} bytes", max_bytes));
    if (size > body.size() - pos) return malformed();
    out.append(body.substr(pos, size));
    pos += size;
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
