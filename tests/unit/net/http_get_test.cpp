// Http_timeout::get_with_timeout: framing of the answer and verifying TLS.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "net/http_timeout.hpp"
#include "unit/providers/fake_server.hpp"
#include "unit/providers/test_certs.hpp"

namespace vey::Http_timeout {
namespace {

using test::Raw_peer;

// The clock lives outside the fixture and a test elsewhere resets it, so each test sets it anew
// and does not depend on the order in which tests run.
class Http_get : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(); }
};

// Pins the exact bytes: the target with its query goes out unescaped, Host carries no port
// although the peer's is not 80, and Connection: close follows the caller's headers.
TEST_F(Http_get, WritesTheRequestByteForByte) {
  Raw_peer peer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  auto got = get_with_timeout(5.0, "127.0.0.1", peer.port(), false, "/p?a=1&b", {{"user-agent", "UA/1"}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(peer.received(), "GET /p?a=1&b HTTP/1.1\r\nHost: 127.0.0.1\r\nuser-agent: UA/1\r\nConnection: close\r\n\r\n");
  // The status line is left out of the header text, and each header line ends in LF where the peer
  // sent CRLF.
  EXPECT_EQ(*got, (response{200, "Content-Length: 2\n", "ok"}));
}

TEST_F(Http_get, FollowsTheFramingOfTheAnswer) {
  struct Case {
    std::string_view reply;
    // Where true, the client has to find the end of the body by the framing alone; waiting for the
    // close would run into the 5 second limit. The rows whose body runs to the end of the
    // connection need false.
    bool hold_open;  // the server keeps the connection after its answer
    std::string_view body;
  };
  // Bytes past the announced length are dropped, so "helloEXTRA" with length 5 gives "hello". A
  // chunked coding wins over Content-Length: 99, and its sizes are hexadecimal: 2 and A give 2 +
  // 10 = 12 bytes, without the extension or the trailer. A 204 has no body even on an open
  // connection. A length that is no number counts as none, so the body is read until the close.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, "hello"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloEXTRA", false, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "abc"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, Chunked\r\nContent-Length: 99\r\n\r\n"
       "2;ext=1\r\nab\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       true, "ab0123456789"},
      {"HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\nuntil the end", false, "until the end"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nraw", false, "raw"},
  };
  for (const auto& c : cases) {
    Raw_peer peer{std::string(c.reply), c.hold_open};
    auto got = get_with_timeout(5.0, "127.0.0.1", peer.port(), false, "/", {});
    ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error().message;
    EXPECT_EQ(got->body, c.body) << c.reply;
  }
}

// Sends 100000 chunks of 64 bytes (63 digits and a line feed, announced as "40"), 6400000 bytes
// once decoded. A decoder that started again from the first chunk at every read would do work
// growing with the square of that size.
TEST_F(Http_get, LargeChunkedBodyIsDecodedAsItArrives) {
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string want;
  for (int i = 0; i < 100000; ++i) {
    const std::string piece = fmt::format("{:063d}\n", i);
    reply += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    want += piece;
  }
  reply += "0\r\n\r\n";
  // The connection stays open, so the zero chunk is what ends the read.
  Raw_peer peer{reply, true};
  auto got = get_with_timeout(20.0, "127.0.0.1", peer.port(), false, "/", {});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->body, want);
}

TEST_F(Http_get, CutOrMalformedBodiesFail) {
  // A whole chunk without the zero chunk after it still counts as cut. "zz" is no hexadecimal
  // size, and a size of 1 before "abc" leaves "b" where the line break has to stand.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "HTTP response ended before its Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "HTTP response ended inside its chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "HTTP response ended inside its chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "HTTP response has a malformed chunked body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nabc\r\n0\r\n\r\n", "HTTP response has a malformed chunked body"},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", "connection closed before the end of the response headers"},
  };
  for (const auto& [reply, message] : cases) {
    Raw_peer peer{std::string(reply)};
    auto got = get_with_timeout(5.0, "127.0.0.1", peer.port(), false, "/", {});
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_EQ(got.error(), (failure{failure::Kind::Failure, std::string(message)})) << reply;
  }
  // The same 5 of 10 bytes on a connection that stays open end by the time limit, not as a cut
  // body. The message shows 0s because 0.5 is rounded half to even.
  Raw_peer peer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true};
  auto got = get_with_timeout(0.5, "127.0.0.1", peer.port(), false, "/", {});
  EXPECT_EQ(got.error(), (failure{failure::Kind::Timed_out, "HTTP request timed out after 0s"}));
}

class Http_get_tls : public ::testing::Test {
 protected:
  // One set of certificates serves the whole suite; the environment that points to it is set for
  // each test.
  static void SetUpTestSuite() { certs_ = std::make_unique<test::Test_certs>(); }
  static void TearDownTestSuite() { certs_.reset(); }
  void SetUp() override {
    set_clock();
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
  }
  // Environment changes outlive a test, so the variable is removed before other tests can see it.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static std::unique_ptr<test::Fake_server> server(std::string_view cert) {
    return certs_->server(cert, R"({"default": {"body": "secure", "content_type": "text/plain"}})");
  }

  // Null outside the suite's run, so server() can be called only from its tests.
  static inline std::unique_ptr<test::Test_certs> certs_;
};

TEST_F(Http_get_tls, AuthorityNamedBySslCertFileIsTrusted) {
  auto fake = server("server");
  // The certificate has to hold for the name and for the address. Server name indication carries
  // host names only, so the server sees an empty name when it is reached by address.
  const std::pair<std::string, std::string> cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  int n = 0;
  for (const auto& [host, server_name] : cases) {
    auto got = get_with_timeout(10.0, host, fake->port(), true, "/page", {{"user-agent", "UA"}});
    ASSERT_TRUE(got.has_value()) << host << ": " << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "secure");
    // Requests are numbered from 1 on the one server both cases share; request(n) below relies on
    // this increment.
    EXPECT_EQ(fake->server_name(++n), server_name);
    EXPECT_TRUE(fake->request(n).starts_with("GET /page HTTP/1.1\r\nHost: " + host + "\r\nuser-agent: UA\r\n"));
  }
}

TEST_F(Http_get_tls, RefusedCertificates) {
  struct Case {
    std::string_view name, cert, host;
    const char* ca_file;  // nullptr: the system's authorities
  };
  // Each row breaks one condition: the certificate's issuer is not the test authority, the
  // authority is not among the system's, or the certificate does not cover the address used.
  const Case cases[] = {
      {"self-signed", "self", "localhost", "ca.pem"},
      {"unknown authority", "server", "localhost", nullptr},
      {"name only, reached by address", "name", "127.0.0.1", "ca.pem"},
  };
  for (const auto& c : cases) {
    // The variable is set again at the end of the round, since the next row needs the test
    // authority.
    if (c.ca_file == nullptr) ::unsetenv("SSL_CERT_FILE");
    auto fake = server(c.cert);
    auto got = get_with_timeout(10.0, c.host, fake->port(), true, "/", {});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message.starts_with(fmt::format("TLS handshake with {} failed: ", c.host)))
        << c.name << ": " << got.error().message;
    // The refusal comes during the handshake, before the server has received a request.
    EXPECT_EQ(fake->request_count(), 0) << c.name;
    ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
  }
}

// An unreadable authority file stops the request with an error of its own, not with a failed
// handshake and not by falling back to the system's authorities.
TEST_F(Http_get_tls, AuthoritiesThatCannotBeLoadedAreAConfigurationError) {
  ::setenv("SSL_CERT_FILE", certs_->file("missing.pem").c_str(), 1);
  auto fake = server("server");
  auto got = get_with_timeout(10.0, "localhost", fake->port(), true, "/", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message.starts_with("TLS configuration error: cannot load ")) << got.error().message;
  EXPECT_EQ(fake->request_count(), 0);
}

}  // namespace
}  // namespace vey::Http_timeout
