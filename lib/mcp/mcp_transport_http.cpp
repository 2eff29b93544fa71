/*
 * Carries JSON-RPC messages to an MCP server as HTTP POSTs. A URL is cut into a target once; after
 * that each request or notification goes through post_mapped, which sends it, keeps the session id
 * the reply names and hands the reply to a small function that judges status and body. The session
 * id and the sampling handler are shared under mutex_, while close works through an atomic flag
 * and a stop source and so needs no lock. The rest works on replies read piece by piece from a
 * byte source: an event-stream reader, bounded body readers and a TLS client.
 */
#include "mcp/mcp_transport_http.hpp"

#include <fmt/format.h>

#include "mcp/stop_link.hpp"
#include "net/url.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vey::Mcp_transport_http {

namespace {

using Types::error_category;

// T cannot be deduced from the argument, so callers name it unless they answer Result<void>.
template <class T = void>
Result<T> internal(std::string text) {
  return std::unexpected(error_category::Internal{std::move(text)});
}

std::string_view trim(std::string_view s) { return Text::trim(s, " \t\r\n"); }

}  // namespace

// Wraps the real sender as a function value of the same shape as network's post, which raw_post
// calls.
post_function network::default_post() {
  return [](double deadline, std::string_view host, int port, bool https, std::string_view method,
            std::string_view path, const Http_timeout::header_list& headers, std::string_view body) {
    return Http_timeout::request_with_timeout(deadline, host, port, https, method, path, headers, body);
  };
}

namespace {

// A URL cut into scheme (lower case), host (as written, brackets removed),
// port text and the rest from the path on.
struct url_parts {
  // The scheme is a copy because it is lowered; the other parts are views into the URL and hold
  // only as long as the caller's text does.
  std::string scheme;
  std::string_view host, port, rest;
};

url_parts split_url(std::string_view url) {
  url_parts parts;
  if (auto colon = url.find("://"); colon != std::string_view::npos) {
    parts.scheme = Text::lower_ascii(url.substr(0, colon));
    url.remove_prefix(colon + 3);
  }
  // The authority is cut off first, so that an @ or a colon further along in the path is not taken
  // for user info or a port.
  auto path_at = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, path_at);
  parts.rest = path_at == std::string_view::npos ? std::string_view{} : url.substr(path_at);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  parts.host = authority;
  // Brackets hold an IPv6 address, whose own colons must not be read as the port's: [::1]:8080
  // gives host ::1 and port 8080. Without the closing bracket everything after the opening one is
  // the host.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    parts.host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      parts.port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    parts.host = authority.substr(0, colon);
    parts.port = authority.substr(colon + 1);
  }
  return parts;
}

}  // namespace

// Has no failure result: what the URL leaves out is filled in, so example.org becomes localhost's
// counterpart with host example.org, port 80 and path /.
uri parse_uri(std::string_view url) {
  const url_parts parts = split_url(url);
  uri u;
  u.scheme = parts.scheme;
  u.host = parts.host.empty() ? "localhost" : std::string(parts.host);
  u.port = u.scheme == "https" ? 443 : 80;
  const std::string_view port = parts.port;
  if (!port.empty()) {
    int p = 0;
    // At most five digits are taken, which keeps the sum below well inside an int. Port text that
    // does not qualify leaves the scheme's default in place.
    bool digits = port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      for (char c : port) p = p * 10 + (c - '0');
      u.port = p;
    }
  }
  std::string_view path = parts.rest.substr(0, parts.rest.find_first_of("?#"));
  u.path = path.empty() ? "/" : std::string(path);
  return u;
}

Http_timeout::header_list base_headers() {
  return {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
}

// Both failures are Invalid_input; the text tells a body that is not JSON from JSON that is not a
// response.
Result<Mcp_types::jsonrpc_response> parse_response_json(std::string_view body) {
  auto json = Json::parse(body);
  if (!json) return std::unexpected(error_category::Invalid_input{"MCP HTTP response is not valid JSON: " + json.error()});
  auto response = Mcp_types::response_of_json(*json);
  if (!response)
    return std::unexpected(error_category::Invalid_input{"MCP HTTP response is not JSON-RPC: " + response.error()});
  return std::move(*response);
}

state::state(uri target, network net, Types::text_pairs extra_headers)
    : target_(std::move(target)),
      client_(upgrade_https),
      net_(std::move(net)),
      extra_headers_(std::move(extra_headers)) {}

// Configured headers follow the base ones and the session id comes last; equal names are not
// merged. session_id() locks mutex_, so the caller must not hold it.
Http_timeout::header_list state::build_headers(const Types::text_pairs& extra) const {
  auto headers = base_headers();
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (auto id = session_id()) headers.emplace_back(std::string(session_header), *id);
  return headers;
}

// Headers are built anew for each POST, so a session id taken from one reply goes out with the
// next message.
std::expected<Http_timeout::response, Http_timeout::failure> state::raw_post(std::string_view body) {
  return net_.post(post_deadline, target_.host, target_.port, target_.scheme == "https", "POST", target_.path,
                   build_headers(extra_headers_), body);
}

// Works on the raw header block, line by line. The last matching line wins, and a reply without
// the header leaves the known id as it was.
void state::capture_session_id_from_str(std::string_view header_text) {
  std::optional<std::string> found;
  while (!header_text.empty()) {
    auto nl = header_text.find('\n');
    std::string_view line = header_text.substr(0, nl);
    header_text = nl == std::string_view::npos ? std::string_view{} : header_text.substr(nl + 1);
    // The length test comes first because it keeps the index of the colon within the line.
    if (line.size() <= session_header.size() + 1 || line[session_header.size()] != ':') continue;
    if (Text::iequals_ascii(line.substr(0, session_header.size()), session_header)) found = std::string(trim(line.substr(session_header.size() + 1)));
  }
  if (found) {
    std::lock_guard lock(mutex_);
    session_id_ = std::move(found);
  }
}

// The same for headers already split into pairs; here the first match wins and the value is stored
// untrimmed.
void state::capture_session_id(const client_response& reply) {
  for (const auto& [name, value] : reply.headers)
    if (Text::iequals_ascii(name, session_header)) {
      std::lock_guard lock(mutex_);
      session_id_ = value;
      return;
    }
}

std::optional<std::string> state::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

template <class T>
Result<T> state::post_mapped(std::string_view body,
                             const std::function<Result<T>(const Http_timeout::response&)>& reply) {
  // Turns away messages after close before anything is sent.
  if (closed_.load()) return internal<T>("transport closed");
  std::expected<Http_timeout::response, Http_timeout::failure> posted;
  try {
    // The POST waits on current_stop_token(): make close() reach it too.
    Mcp_detail::stop_link link(current_stop_token(), closing_.get_token());
    // Runs the POST under the linked token, so either the caller's stop or close() ends the wait.
    posted = Scope::run(link.token(), [&](Scope&) { return raw_post(body); });
  } catch (const Cancelled&) {
    // Tells the two causes apart: a POST ended by close() becomes an ordinary error, while the
    // caller's own cancellation travels on as an exception.
    if (closed_.load()) return internal<T>("transport closed");
    throw;
  }
  if (!posted) {
    if (posted.error().kind == Http_timeout::failure::Kind::Timed_out)
      return std::unexpected(error_category::Timeout{});
    return internal<T>("MCP HTTP POST failed: " + posted.error().message);
  }
  // Done before the status is judged, so a session id that comes with an error status is kept as
  // well.
  capture_session_id_from_str(posted->headers);
  return reply(*posted);
}

// Status is checked before the body, since an error page need not be JSON. A 202 is refused
// because it accepts the message without answering it, and the id must match even though the reply
// came on the request's own connection.
Result<Mcp_types::jsonrpc_response> state::request_response(const Mcp_types::jsonrpc_request& request) {
  using R = Mcp_types::jsonrpc_response;
  return post_mapped<R>(Mcp_types::request_to_json(request).dump(),
                        [&](const Http_timeout::response& reply) -> Result<R> {
                          if (reply.status >= 400) return internal<R>(fmt::format("MCP HTTP error status {}", reply.status));
                          if (reply.status == 202) return internal<R>("MCP HTTP request received 202 (expected response)");
                          auto response = parse_response_json(reply.body);
                          if (!response) return response;
                          if (!Mcp_types::request_id_matches(response->id, request.id))
                            return internal<R>("MCP HTTP response id mismatch");
                          return response;
                        });
}

Result<void> state::notify(const Mcp_types::notification& n) {
  return post_mapped<void>(Mcp_types::notification_to_json(n).dump(),
                           [](const Http_timeout::response& reply) -> Result<void> {
                             // No answer is expected, so any status below 400 will do, 202
                             // included.
                             if (reply.status >= 400)
                               return internal(fmt::format("MCP HTTP notification error status {}", reply.status));
                             return {};
                           });
}

void state::close() {
  // The flag is set before the stop is requested. In the other order a POST woken by the stop
  // could find closed_ still false and report a cancellation instead of a closed transport.
  if (closed_.exchange(true)) return;
  closing_.request_stop();
}

void state::set_sampling_handler(sampling_handler handler) {
  std::lock_guard lock(mutex_);
  sampling_ = std::move(handler);
}

// Answers a request the server made, under the server's own id so that it can pair the two.
// Delivery is best effort: control exceptions pass through, other failures are dropped and the
// reply's status is not looked at.
void state::post_sampling_response(const Mcp_types::request_id& id, const Json& result) {
  Json body = Json::object({{"jsonrpc", "2.0"}, {"id", Mcp_types::request_id_to_json(id)}, {"result", result}});
  std::expected<Http_timeout::response, Http_timeout::failure> posted;
  try {
    posted = raw_post(body.dump());
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    return;
  }
  if (posted) capture_session_id_from_str(posted->headers);
}

// Takes one line at a time and reads each data line as a whole message. The loop ends with the
// response to the expected id, a failed read, the size limit or the end of the stream; other
// messages are handled or skipped on the way.
Result<Mcp_types::jsonrpc_response> state::parse_sse_response(const Mcp_types::request_id& expected,
                                                              const Mcp_transport_stdio::byte_source& source) {
  std::string buffer;
  buffer.reserve(sse_initial_buffer);
  char chunk[sse_initial_buffer];
  bool at_end = false;
  for (;;) {
    // Lines already in the buffer are used up before the source is asked for more, as one chunk
    // may hold several.
    auto nl = buffer.find('\n');
    if (nl == std::string::npos) {
      // Checked while no newline has come, so a line without end cannot grow the buffer beyond the
      // limit by more than one chunk.
      if (buffer.size() > max_body)
        return std::unexpected(error_category::Invalid_input{"MCP HTTP SSE message exceeds size limit"});
      if (at_end) {
        if (buffer.empty()) return internal<Mcp_types::jsonrpc_response>("MCP HTTP SSE stream ended without response");
        // The stream may end without a final newline; what is left then counts as the last line.
        nl = buffer.size();
      } else {
        auto got = source(std::span<char>(chunk, sizeof chunk), current_stop_token());
        if (!got) {
          if (std::holds_alternative<Mcp_transport_stdio::stopped>(got.error())) throw Cancelled();
          return internal<Mcp_types::jsonrpc_response>("MCP HTTP SSE read failed: " +
                                                       std::get<std::string>(got.error()));
        }
        // Zero bytes mean the end. The loop goes round once more to deal with what the buffer
        // still holds.
        if (*got == 0) at_end = true;
        buffer.append(chunk, *got);
        continue;
      }
    }
    // Needed besides the check above: the chunk that brings the newline may also carry the line
    // past the limit.
    if (nl > max_body) return std::unexpected(error_category::Invalid_input{"MCP HTTP SSE message exceeds size limit"});
    std::string raw = buffer.substr(0, nl);
    buffer.erase(0, std::min(nl + 1, buffer.size()));
    std::string_view line = trim(raw);
    // Drops blank lines, comments and other fields such as event or id. The prefix is five
    // characters long, so a line of that length has no data.
    if (line.size() <= 5 || !line.starts_with("data:")) continue;
    std::string_view data = trim(line.substr(5));
    if (data.empty()) continue;
    auto json = Json::parse(data);
    if (!json) {
      Log::debug("mcp_transport_http: skipping non-JSON SSE data: " + json.error());
      continue;
    }
    // The kinds are tried in turn: response, request, then notification. A response to another id
    // is skipped, not treated as an error.
    if (auto response = Mcp_types::response_of_json(*json)) {
      if (Mcp_types::request_id_matches(response->id, expected)) return std::move(*response);
      continue;
    }
    if (auto request = Mcp_types::jsonrpc_request_of_json(*json)) {
      sampling_handler handler;
      {
        std::lock_guard lock(mutex_);
        // Copied so that the handler runs without the lock; posting its answer locks mutex_ again
        // to read the session id.
        handler = sampling_;
      }
      // Without a handler, or when the handler gives no result, nothing is posted back and reading
      // goes on.
      if (request->method == Mcp_types::method_sampling_create_message && handler)
        if (auto result = handler(request->params.value_or(Json()))) post_sampling_response(request->id, *result);
      continue;
    }
    auto n = Mcp_types::notification_of_json(*json);
    if (!n) Log::debug("mcp_transport_http: skipping unknown SSE message: " + n.error());
  }
}

std::optional<std::string> tls_hosts_of_string(std::string_view text) {
  if (!Http_timeout::detail::is_host_name(text)) return std::nullopt;
  return std::string(text);
}

// Runs on a socket that is already connected. The host is cut from the URL again and must pass as
// a host name before TLS starts, so a bad one fails without a handshake.
std::expected<std::unique_ptr<Http_timeout::detail::Tls_conn>, Http_timeout::failure> upgrade_https(
    std::string_view url, int fd, const Http_timeout::detail::socket_waiter& wait) {
  using Http_timeout::failure;
  const std::string_view host = split_url(url).host;
  if (host.empty()) return std::unexpected(failure{failure::Kind::Failure, "No host in URL for TLS connection"});
  auto name = tls_hosts_of_string(host);
  if (!name)
    return std::unexpected(failure{failure::Kind::Failure, "Cannot parse hostname for TLS SNI: " + std::string(host)});
  return Http_timeout::detail::Tls_conn::connect(fd, *name, wait);
}

namespace {

// Reads the body until its end or past max_body bytes: the text, or the
// reason it stopped short.
std::expected<std::string, std::string> read_bounded(const Mcp_transport_stdio::byte_source& body) {
  std::string text;
  char chunk[sse_initial_buffer];
  for (;;) {
    auto got = body(std::span<char>(chunk, sizeof chunk), current_stop_token());
    if (!got) {
      // A stop is thrown as Cancelled, so that callers do not take it for a failed read.
      if (std::holds_alternative<Mcp_transport_stdio::stopped>(got.error())) throw Cancelled();
      return std::unexpected(std::get<std::string>(got.error()));
    }
    if (*got == 0) return text;
    // Tested before the append, so the text never exceeds max_body; a body of exactly that size
    // still passes.
    if (text.size() + *got > max_body) return std::unexpected(fmt::format("body exceeds {} bytes", max_body));
    text.append(chunk, *got);
  }
}

}  // namespace

// Errors the source returns and standard exceptions it throws end in the same Internal text;
// control exceptions pass through.
Result<std::string> read_body_string(const Mcp_transport_stdio::byte_source& body) {
  std::expected<std::string, std::string> text;
  try {
    text = read_bounded(body);
  } catch (const Control_exception&) {
    throw;
  } catch (const std::exception& e) {
    text = std::unexpected(std::string(e.what()));
  }
  if (!text) return internal<std::string>("MCP HTTP body read failed: " + text.error());
  return std::move(*text);
}

// Reads and discards the body, giving up past max_body like read_bounded, so an endless body
// cannot hold it for ever.
void drain_body(const Mcp_transport_stdio::byte_source& body) {
  try {
    (void)read_bounded(body);
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
  }
}

tls_client::tls_client(https_upgrade upgrade) : upgrade_(std::move(upgrade)) {}

std::expected<client_response, Http_timeout::failure> tls_client::request(double timeout, std::string_view method,
                                                                          std::string_view url,
                                                                          const Http_timeout::header_list& headers,
                                                                          std::string_view body) const {
  using Http_timeout::failure;
  auto parts = Url::parse(url);
  if (!parts) return std::unexpected(failure{failure::Kind::Failure, parts.error()});
  // Holds this and a view of the URL, so it must not be kept beyond this call.
  const Http_timeout::tls_upgrade upgrade = [this, url](int fd, const Http_timeout::detail::socket_waiter& wait) {
    return upgrade_(url, fd, wait);
  };
  auto opened = Http_timeout::open_with_timeout(timeout, parts->host, parts->port, parts->https, upgrade, method,
                                                parts->path, headers, body);
  if (!opened) return std::unexpected(opened.error());
  // Status and headers are taken before the next line moves the response away.
  client_response reply{opened->status(), Http_timeout::header_fields(opened->headers())};
  // Shared ownership keeps the connection's stream alive as long as a copy of the reader exists;
  // copies read on from one common position.
  auto stream = std::make_shared<Http_timeout::streamed_response>(std::move(*opened));
  reply.body = [stream](std::span<char> buffer, std::stop_token stop) -> Mcp_transport_stdio::read_outcome {
    if (buffer.empty()) return 0;
    try {
      auto got = stream->read(buffer, std::move(stop));
      if (!got) return std::unexpected(got.error().message);
      return *got;
    } catch (const Cancelled&) {
      // Turns the exception into the stopped value byte sources use; read_bounded and
      // parse_sse_response turn it back into Cancelled.
      return std::unexpected(Mcp_transport_stdio::stopped{});
    }
  };
  return reply;
}

// The first Content-Type header decides. The prefix must be given in lower case, and parameters
// after it do no harm: application/json also matches application/json; charset=utf-8.
bool content_type_is(const client_response& reply, std::string_view lower_prefix) {
  for (const auto& [name, value] : reply.headers)
    if (Text::iequals_ascii(name, "content-type")) return Text::lower_ascii(value).starts_with(lower_prefix);
  return false;
}

int http_status(const client_response& reply) { return reply.status; }

std::shared_ptr<state> create(std::string_view url, network net, Types::text_pairs extra_headers) {
  return std::make_shared<state>(parse_uri(url), std::move(net), std::move(extra_headers));
}

// Each closure holds its own reference to the state, so the transport record keeps it alive
// without help from the caller.
Mcp_transport::t to_transport(const std::shared_ptr<state>& s) {
  return Mcp_transport::t{
      .request = [s](const Mcp_types::jsonrpc_request& r) { return s->request_response(r); },
      .notify = [s](const Mcp_types::notification& n) { return s->notify(n); },
      .close = [s] { s->close(); },
  };
}

}  // namespace vey::Mcp_transport_http
