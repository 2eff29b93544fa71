// HTTPS through Http_client: certificate checks and the server name sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "fake_server.hpp"
#include "test_certs.hpp"
#include "providers/http_client.hpp"

namespace vey::Http_client {
namespace {

using test::Fake_server;
using test::Temp_dir;

class Http_tls : public ::testing::Test {
 protected:
  // The certificates are made once and shared by all tests of the suite, which only read them.
  static void SetUpTestSuite() { certs_ = std::make_unique<test::Test_certs>(); }
  static void TearDownTestSuite() { certs_.reset(); }

  void SetUp() override {
    // The two variables cleared below belong to the whole process. A value from the developer's
    // shell or an earlier test would change which authorities are trusted.
    set_clock();
    set_request_timeout(10.0);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    set_request_timeout(60.0);
  }

  static std::string file(std::string_view name) { return certs_->file(name); }

  static std::unique_ptr<Fake_server> server(std::string_view cert, std::string bind = "127.0.0.1") {
    return certs_->server(cert, R"({"default": {"body": "secure"}})", std::move(bind));
  }

  static std::expected<std::string, Http_failure> post(const std::string& host, int port) {
    // The same host is used for the connection, the certificate check and the Host header.
    return do_request(parsed_url{host, port, "/", true}, build_http_request(host, "/raw", {}, "{}"));
  }

  static inline std::unique_ptr<test::Test_certs> certs_;
};

TEST_F(Http_tls, TrustedAuthorityNamedBySslCertFile) {
  ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
  auto fake = server("server");
  struct Case {
    std::string host;
    std::string server_name;  // sent in the handshake; none for an address
  };
  // The "server" certificate is accepted for both the name and the address, so the cases differ
  // only in the server name sent.
  const Case cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  int n = 0;
  for (const auto& c : cases) {
    auto got = post(c.host, fake->port());
    ASSERT_TRUE(got.has_value()) << c.host << ": " << got.error().message;
    EXPECT_TRUE(got->ends_with("\r\n\r\nsecure"));
    // The server counts connections from 1 and each post opens a new one, so n has to rise once
    // per case.
    EXPECT_EQ(fake->server_name(++n), c.server_name) << c.host;
  }
}

TEST_F(Http_tls, Ipv6LiteralSendsNoServerName) {
  ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
  std::unique_ptr<Fake_server> fake;
  // Binding to ::1 throws on a machine without IPv6, which says nothing about the client, so the
  // test is skipped.
  try {
    fake = server("server", "::1");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto url = parse_url(fmt::format("https://[::1]:{}/v1", fake->port()));
  ASSERT_TRUE(url.has_value());
  // base_path is "/v1/" with its closing slash, so adding "messages" gives the path checked below.
  auto got = do_request(*url, build_http_request(url->host, url->base_path + "messages", {}, "{}"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(fake->server_name(1), "");
  EXPECT_TRUE(fake->request(1).starts_with("POST /v1/messages HTTP/1.1\r\nHost: [::1]\r\n"));
}

TEST_F(Http_tls, TrustedAuthorityNamedBySslCertDir) {
  // A hashed directory as c_rehash would make it.
  Temp_dir certs;
  std::string hash_cmd = fmt::format("openssl x509 -hash -noout -in {}", file("ca.pem"));
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(hash_cmd.c_str(), "r"), &::pclose);
  char hash[64] = {};
  ASSERT_NE(std::fgets(hash, sizeof hash, pipe.get()), nullptr);
  // OpenSSL looks up an authority in a directory by the hash of its subject, under a name of eight
  // hex digits and a counter. Taking 8 characters also drops the newline that fgets leaves.
  std::string link = (certs.path() / (std::string(hash, 8) + ".0")).string();
  std::filesystem::copy_file(file("ca.pem"), link);
  ::setenv("SSL_CERT_DIR", certs.path().string().c_str(), 1);

  auto fake = server("server");
  auto got = post("localhost", fake->port());
  EXPECT_TRUE(got.has_value()) << got.error().message;
}

TEST_F(Http_tls, RefusedCertificates) {
  struct Case {
    std::string_view name, cert, host;
    bool trust_test_ca;
  };
  // Each case has one reason to be refused. In the last one the authority is trusted, so only the
  // mismatch between name and address is left.
  const Case cases[] = {
      {"self-signed", "self", "localhost", false},
      {"self-signed, test CA trusted", "self", "localhost", true},
      {"unknown authority", "server", "localhost", false},
      {"name only, reached by address", "name", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    if (c.trust_test_ca) ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
    auto fake = server(c.cert);
    auto got = post(std::string(c.host), fake->port());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, Http_failure::Kind::Network) << c.name << ": " << got.error().message;
    // The request must not leave the client before the certificate is accepted, since its headers
    // may carry an API key.
    EXPECT_EQ(fake->request_count(), 0) << c.name;
    ::unsetenv("SSL_CERT_FILE");
  }
}

TEST_F(Http_tls, AuthoritiesThatCannotBeLoadedAreAConfigurationError) {
  ::setenv("SSL_CERT_FILE", file("missing.pem").c_str(), 1);
  auto fake = server("self");
  auto got = post("localhost", fake->port());
  ASSERT_FALSE(got.has_value());
  // The kind is Failure and not Network, because the fault lies in the local settings and not in
  // the connection.
  EXPECT_EQ(got.error().kind, Http_failure::Kind::Failure);
  EXPECT_TRUE(got.error().message.starts_with("TLS configuration error: ")) << got.error().message;
  EXPECT_EQ(fake->request_count(), 0);
}

}  // namespace
}  // namespace vey::Http_client
