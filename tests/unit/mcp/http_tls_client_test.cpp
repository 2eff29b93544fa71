// The TLS-capable client: the server-name check, the verifying upgrade, the
// client itself over http and https, and the helpers over its responses.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>

#include "../providers/test_certs.hpp"
#include "mcp/mcp_transport_http.hpp"
#include "mcp_fixture.hpp"
#include "platform/fiber.hpp"

namespace vey {
namespace {

using namespace Mcp_transport_http;
using Mcp_transport_stdio::byte_source;
using Mcp_transport_stdio::read_outcome;
using Types::error_category;

// An accepted name comes back byte for byte, so nothing is normalised: "example.com." is refused
// rather than trimmed of its last dot. An IPv6 literal, an empty label, an underscore and
// non-ASCII bytes are refused too, while a single label such as "localhost" passes.
TEST(Mcp_transport_http_tls, HostNamesFitForServerName) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"localhost", true}, {"api.example.com", true}, {"a-b.c1", true},     {"", false},
      {"::1", false},      {"a..b", false},           {"example.com.", false}, {"bad_host", false},
      {"h\xc3\xa9.com", false},
  };
  for (const auto& c : cases) {
    auto host = tls_hosts_of_string(c.text);
    EXPECT_EQ(host.has_value(), c.valid) << c.text;
    if (host) {
      EXPECT_EQ(*host, c.text);
    }
  }
}

// Builds a waiter that blocks the calling thread in poll for at most 10 seconds. It captures only
// the descriptor number, so the socket must stay open as long as the waiter is in use. An error or
// hang-up on the socket also makes poll return above zero, so it counts as ready and the following
// read or write meets the error.
Http_timeout::detail::socket_waiter poll_waiter(int fd) {
  return [fd](short events) -> std::expected<void, Http_timeout::failure> {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 10000) > 0) return {};
    return std::unexpected(Http_timeout::failure{Http_timeout::failure::Kind::Timed_out, "timed out"});
  };
}

// A socket connected to 127.0.0.1:port, closed with the object.
struct connected {
  // The initializer runs before the constructor body, so connect already has an open descriptor to
  // work on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit connected(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // After a failed connect the object therefore still exists and the test goes on with an
    // unconnected socket.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~connected() { ::close(fd); }
};

// The certificates are made once for the suite and shared by its tests. The pointer is null until
// SetUpTestSuite has run, so it can't be used in static initializers.
class Mcp_transport_http_upgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = std::make_unique<test::Test_certs>(); }
  static void TearDownTestSuite() { certs_.reset(); }
  static inline std::unique_ptr<test::Test_certs> certs_;
};

// Each row goes through the upgrade on its own connection and either completes an exchange or gets
// an error with the expected beginning. The rows cover an untrusted certificate, an unreadable
// trust file, a missing host, an IP address as host and a host that can't serve as a server name.
TEST_F(Mcp_transport_http_upgrade, VerifiesTheServerAndFailsClosed) {
  struct Case {
    std::string cert;
    std::string url;
    std::string ca_file;  // SSL_CERT_FILE; "" for the test CA
    std::string failure;  // prefix; "" for a finished handshake
  } cases[] = {
      {"server", "https://localhost:{}/mcp", "", ""},
      {"self", "https://localhost:{}/mcp", "", "TLS handshake with localhost failed"},
      {"server", "https://localhost:{}/mcp", "/nonexistent/ca.pem", "TLS configuration error: "},
      {"server", "https:///mcp", "", "No host in URL for TLS connection"},
      {"server", "https://127.0.0.1:{}/", "", ""},
      {"server", "https://bad_host:{}/", "", "Cannot parse hostname for TLS SNI: bad_host"},
  };
  for (const auto& c : cases) {
    auto fake = certs_->server(c.cert, R"({"default": {"body": "secure"}})");
    const std::string ca = c.ca_file.empty() ? certs_->file("ca.pem") : c.ca_file;
    // The trust file must be set before upgrade_https runs, and it lasts for this row only. Rows
    // with the test CA stand before and after the one with the bad path, so a trust store loaded
    // once and kept for the whole process would fail the table.
    test::scoped_env file("SSL_CERT_FILE", ca.c_str());
    // The directory is pointed at a path that should not exist, so that certificates installed on
    // the machine can't influence the result.
    test::scoped_env dir("SSL_CERT_DIR", "/nonexistent");
    // Declared before the TLS object, hence destroyed after it: the descriptor is still open while
    // the TLS side is torn down.
    connected sock(fake->port());
    auto tls = upgrade_https(fmt::format(fmt::runtime(c.url), fake->port()), sock.fd, poll_waiter(sock.fd));
    if (c.failure.empty()) {
      ASSERT_TRUE(tls) << c.url << ": " << tls.error().message;
      // A finished handshake alone would not show that data passes both ways, so a request is sent
      // and the start of the answer is read back over the same session.
      ASSERT_TRUE((*tls)->send_all("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                   poll_waiter(sock.fd)));
      // The buffer is zeroed and one byte less than its size is requested, so at most 15 bytes
      // arrive and the text stays terminated when it is printed on failure.
      char buf[16] = {};
      auto got = (*tls)->receive(buf, sizeof buf - 1, poll_waiter(sock.fd));
      ASSERT_TRUE(got);
      EXPECT_TRUE(std::string_view(buf, *got).starts_with("HTTP/1.1")) << buf;
    } else {
      ASSERT_FALSE(tls) << c.url;
      EXPECT_TRUE(tls.error().message.starts_with(c.failure)) << c.url << ": " << tls.error().message;
    }
  }
}

// A body source handing out `chunks`, then `last` (end, or a failure).
byte_source chunks_then(std::deque<std::string> chunks, read_outcome last) {
  // The remaining chunks and the offset sit behind shared pointers, so copies of the source
  // continue from one common position. A source that has been read is used up, which is why the
  // test below builds a fresh one for each reader.
  auto rest = std::make_shared<std::deque<std::string>>(std::move(chunks));
  auto at = std::make_shared<std::size_t>(0);  // offset into the front chunk
  return [rest, at, last](std::span<char> buffer, std::stop_token) -> read_outcome {
    // Once the chunks are gone, `last` is returned on every further call, so reading past the end
    // stays well defined.
    if (rest->empty()) return last;
    const std::string& front = rest->front();
    // A read stops at the end of the front chunk even if the buffer has room, which forces the
    // reader to join pieces. With a 4096-byte buffer, a chunk of 5000 bytes comes as 4096 and then
    // 904.
    std::size_t n = std::min(buffer.size(), front.size() - *at);
    std::copy_n(front.data() + *at, n, buffer.data());
    *at += n;
    // The comparison comes before pop_front, which destroys the string that `front` refers to. An
    // empty chunk would make this call return 0, the same value as the end, so the rows contain
    // none.
    if (*at == front.size()) {
      rest->pop_front();
      *at = 0;
    }
    return n;
  };
}

TEST(Mcp_transport_http_tls, BodyReadingAndDraining) {
  // One byte above the limit. Together with the row of exactly max_body bytes it fixes the bound
  // as inclusive: 10485760 bytes are accepted and 10485761 are refused.
  const std::string big(max_body + 1, 'x');
  struct Case {
    std::deque<std::string> chunks;
    read_outcome last;
    // An optional is needed because an empty body is a valid success: the first row expects "" and
    // not a failure.
    std::optional<std::string> body;  // none: fails with `failure`
    std::string failure;
  } cases[] = {
      {{}, 0, "", ""},
      {{"{\"a\":", "1}", std::string(5000, 'y')}, 0, "{\"a\":1}" + std::string(5000, 'y'), ""},
      {{std::string(max_body, 'z')}, 0, std::string(max_body, 'z'), ""},
      {{"part"}, std::unexpected(std::string("connection reset")), std::nullopt,
       "Internal: MCP HTTP body read failed: connection reset"},
      {{big}, 0, std::nullopt, "Internal: MCP HTTP body read failed: body exceeds 10485760 bytes"},
  };
  for (const auto& c : cases) {
    auto body = read_body_string(chunks_then(c.chunks, c.last));
    if (c.body) {
      ASSERT_TRUE(body) << error_text(body.error());
      EXPECT_EQ(*body, *c.body);
    } else {
      ASSERT_FALSE(body);
      ASSERT_TRUE(std::holds_alternative<error_category::Internal>(body.error()));
      EXPECT_EQ(error_text(body.error()), c.failure);
    }
    int reads = 0;
    // Draining gets its own source, since the one given to read_body_string has been consumed. The
    // wrapper counts the calls and passes them on unchanged.
    auto counted = [&reads, source = chunks_then(c.chunks, c.last)](std::span<char> b, std::stop_token s) {
      ++reads;
      return source(b, s);
    };
    // The failing row and the oversized row go through here as well, so a read error or a body
    // above the limit must not escape from the drain.
    drain_body(counted);  // never fails
    EXPECT_GE(reads, 1);
  }
  // A stop is a different kind of outcome from a failure text: it leaves read_body_string as a
  // Cancelled exception and not as an error value that a caller could take for a broken
  // connection.
  const byte_source stopped_source = [](std::span<char>, std::stop_token) -> read_outcome {
    return std::unexpected(Mcp_transport_stdio::stopped{});
  };
  EXPECT_THROW((void)read_body_string(stopped_source), Cancelled);
}

TEST(Mcp_transport_http_tls, ResponseObjectHelpers) {
  struct Case {
    Http_timeout::header_list headers;
    std::string prefix;
    bool is;
  } cases[] = {
      {{{"Content-Type", "Text/Event-Stream; charset=utf-8"}}, "text/event-stream", true},
      {{{"content-type", "application/json"}}, "application/json", true},
      {{{"CONTENT-TYPE", "application/json"}}, "text/event-stream", false},
      {{{"Content-Typo", "application/json"}}, "application/json", false},
      {{}, "", false},
  };
  // Case is ignored in both the header name and its value, and the value only has to begin with
  // the prefix, so a charset parameter does no harm. Without the header the answer is false even
  // for an empty prefix, which would match any value.
  for (const auto& c : cases) EXPECT_EQ(content_type_is({200, c.headers}, c.prefix), c.is) << c.prefix;
  EXPECT_EQ(http_status({404, {}}), 404);

  // This client is used only for its stored session id; no request is sent through it.
  auto t = create("https://example.com/mcp", network{});
  t->capture_session_id({200, {{"Content-Type", "application/json"}}});
  EXPECT_EQ(t->session_id(), std::nullopt);
  // The padding is kept here, while capture_session_id_from_str, which works on raw header text,
  // strips the blanks around the value.
  t->capture_session_id({200, {{"Mcp-Session-Id", " AbC123 "}}});
  EXPECT_EQ(t->session_id(), " AbC123 ");  // the value as it came
  t->capture_session_id({404, {}});
  EXPECT_EQ(t->session_id(), " AbC123 ");  // kept when a reply has none
}

TEST(Mcp_transport_http_client, PlainHttpResponsesReadByTheHelpers) {
  Http_timeout::set_clock();
  // The scripted responses are used in order, one for each valid request below, and fake.request
  // counts from 1. A request added in between would shift all later expectations.
  test::Fake_server fake(R"({"validate": false, "responses": [
      {"json": {"jsonrpc": "2.0", "id": 1, "result": {}}, "framing": "chunked",
       "headers": [["Mcp-Session-Id", "AbC123"]]},
      {"status": 404, "body": "gone", "content_type": "text/plain"},
      {"events": [{"event": "message", "data": {"jsonrpc": "2.0", "id": 7, "result": {"n": 7}}},
                  {"data": "never read"}], "delay": 30}]})");
  auto t = create(fmt::format("http://127.0.0.1:{}/mcp", fake.port()), network{});
  // The query must reach the server: the request line checked below has "/mcp?x=1", although
  // parse_uri leaves the query out of its path.
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp?x=1", fake.port());

  auto reply = t->client().request(10.0, "POST", url, t->build_headers({}), R"({"jsonrpc":"2.0","id":1})");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(http_status(*reply), 200);
  EXPECT_TRUE(content_type_is(*reply, "application/json"));
  // The server sends this body in chunks, and the comparison shows that the chunk framing is gone
  // from the text.
  auto body = read_body_string(reply->body);
  ASSERT_TRUE(body) << error_text(body.error());
  EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // The id must be stored before the next build_headers call, since that call is what puts it into
  // request 2.
  t->capture_session_id(*reply);
  EXPECT_EQ(t->session_id(), "AbC123");
  EXPECT_TRUE(fake.request(1).starts_with("POST /mcp?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Type: application/json\r\n"
                                          "Accept: application/json, text/event-stream\r\n"))
      << fake.request(1);

  // An HTTP error status still gives a reply with headers and a body. The error side of the result
  // is for requests that got no response.
  reply = t->client().request(10.0, "POST", url, t->build_headers({}), "{}");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(http_status(*reply), 404);
  EXPECT_FALSE(content_type_is(*reply, "application/json"));
  drain_body(reply->body);
  EXPECT_NE(fake.request(2).find("mcp-session-id: AbC123\r\n"), std::string::npos) << fake.request(2);

  // An event stream is read as it arrives: the response comes before the
  // server's next event (30 s later) and before the request's deadline.
  const auto started = std::chrono::steady_clock::now();
  reply = t->client().request(10.0, "POST", url, t->build_headers({}), "{}");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(content_type_is(*reply, "text/event-stream"));
  auto response = t->parse_sse_response(Mcp_types::request_id{std::int64_t{7}}, reply->body);
  ASSERT_TRUE(response) << error_text(response.error());
  // Nine seconds is less than both the 10 s deadline and the 30 s delay, so a reader that waits
  // for either one fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));

  // An unsupported scheme is reported through the result, with the URL in the message, and not by
  // an exception.
  auto bad = t->client().request(10.0, "POST", "ftp://127.0.0.1/", {}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid URL: ftp://127.0.0.1/");
}

// Runs the trust checks again through the whole client, which opens its own connection, and adds
// the server's view of what arrived.
TEST_F(Mcp_transport_http_upgrade, HttpsClientVerifiesAndFailsClosed) {
  Http_timeout::set_clock();
  struct Case {
    std::string cert;
    std::string ca_file;  // SSL_CERT_FILE; "" for the test CA
    std::string failure;  // prefix; "" for a verified exchange
  } cases[] = {
      {"server", "", ""},
      {"self", "", "TLS handshake with localhost failed: "},
      {"server", "/nonexistent/ca.pem", "TLS configuration error: "},
  };
  for (const auto& c : cases) {
    auto fake = certs_->server(c.cert, R"({"validate": false, "default": {"body": "secure",
        "content_type": "Application/JSON", "headers": [["mcp-session-id", "s-1"]]}})");
    // The string returned by file() lives until the constructor is done, and setenv copies the
    // value, so no dangling pointer remains in the environment.
    test::scoped_env file("SSL_CERT_FILE", c.ca_file.empty() ? certs_->file("ca.pem").c_str() : c.ca_file.c_str());
    test::scoped_env dir("SSL_CERT_DIR", "/nonexistent");
    auto t = create(fmt::format("https://localhost:{}/mcp", fake->port()), network{});
    auto reply = t->client().request(10.0, "POST", fmt::format("https://localhost:{}/mcp", fake->port()),
                                     t->build_headers({}), "{}");
    if (!c.failure.empty()) {
      ASSERT_FALSE(reply) << c.cert;
      EXPECT_TRUE(reply.error().message.starts_with(c.failure)) << c.cert << ": " << reply.error().message;
      // The server must not have seen a request: headers and body may go out only after its
      // certificate has been verified.
      EXPECT_EQ(fake->request_count(), 0) << c.cert;
      // The checks below read the reply, which does not exist in a row that fails.
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(http_status(*reply), 200);
    // The server sends "Application/JSON", so this also covers a value in mixed case.
    EXPECT_TRUE(content_type_is(*reply, "application/json"));
    auto body = read_body_string(reply->body);
    ASSERT_TRUE(body) << error_text(body.error());
    EXPECT_EQ(*body, "secure");
    t->capture_session_id(*reply);
    EXPECT_EQ(t->session_id(), "s-1");
    EXPECT_EQ(fake->server_name(1), "localhost");
  }
}

}  // namespace
}  // namespace vey
