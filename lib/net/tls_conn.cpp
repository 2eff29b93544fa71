/*
 * Runs a certificate-verifying TLS client over an already connected socket, using OpenSSL.
 * Connecting builds a fresh context and session, loads the certificate authorities, binds the
 * expected host name or address and then drives the handshake; sending and receiving reuse that
 * session. The handshake, send and receive loops share one pattern: clear the error queue, try the
 * OpenSSL call, and when it needs the socket, call the waiter and try again. Deadlines and
 * cancellation therefore come in only through the waiter, which works only if the socket is
 * non-blocking. Failures come back as values carrying OpenSSL's reason as text.
 */
#include "net/tls_conn.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vey::Http_timeout::detail {
namespace {

failure tls_failure(std::string message) { return {failure::Kind::Failure, std::move(message)}; }

// The oldest error of this thread's OpenSSL queue as text, the queue cleared.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  // Later entries are dropped too, since SSL_get_error looks at this queue and a leftover would
  // spoil the verdict on the next operation.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The session holds its own reference to the context, so this only gives up ours.
struct Ctx_deleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct Ssl_deleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

bool is_address(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(host);
  // Large enough for either family (4 or 16 bytes); only the return value matters.
  in6_addr probe{};
  return ::inet_pton(AF_INET, text.c_str(), &probe) == 1 || ::inet_pton(AF_INET6, text.c_str(), &probe) == 1;
}

// "[::1]" becomes "::1", while a lone "[" stays as it is. "[]" becomes empty, which connect then
// refuses as a host name.
std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Which way the operation must wait, or nullopt when it failed for good.
std::optional<short> wants(SSL* ssl, int rc) {
  // Valid only straight after the failed call, on the same thread, with the queue cleared before
  // that call.
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ: return POLLIN;
    case SSL_ERROR_WANT_WRITE: return POLLOUT;
    default: return std::nullopt;
  }
}

// A variable set to the empty string yields the fallback as well.
const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The system's certificate authorities, from the file and the directory that
// SSL_CERT_FILE and SSL_CERT_DIR name (else OpenSSL's defaults). A file named
// explicitly must load; otherwise one of the two must.
std::expected<void, std::string> load_authorities(SSL_CTX* ctx) {
  const char* file = env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const char* dir = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  const bool file_named = std::getenv(X509_get_default_cert_file_env()) != nullptr;
  const bool file_ok = SSL_CTX_load_verify_file(ctx, file) == 1;
  // Taken now because the directory attempt below ends by clearing the queue.
  const std::string file_reason = file_ok ? "" : openssl_reason();
  if (!file_ok && file_named) return std::unexpected(fmt::format("cannot load {}: {}", file, file_reason));
  struct stat st {};
  // OpenSSL only records the directory's path and accepts one that does not exist, hence the
  // separate stat.
  const bool dir_ok = ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && SSL_CTX_load_verify_dir(ctx, dir) == 1;
  ERR_clear_error();
  if (!file_ok && !dir_ok) return std::unexpected(fmt::format("cannot load {}: {}", file, file_reason));
  return {};
}

}  // namespace

// Members go in reverse order, the session before its context. Neither closes the socket, because
// SSL_set_fd leaves it with the caller.
struct Tls_conn::State {
  std::unique_ptr<SSL_CTX, Ctx_deleter> ctx;
  std::unique_ptr<SSL, Ssl_deleter> ssl;
};

Tls_conn::Tls_conn(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Defined here because unique_ptr can delete State only where the type is complete.
Tls_conn::~Tls_conn() = default;

// Accepts dot-separated labels of 1 to 63 letters, digits or hyphens, 253 characters in total. An
// empty label fails, so "a..b" and "example.com." are both refused.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    // The end of the text counts as a final dot, so the last label is checked too.
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::expected<std::unique_ptr<Tls_conn>, failure> Tls_conn::connect(int fd, std::string_view host,
                                                                    const socket_waiter& wait) {
  ERR_clear_error();
  auto state = std::make_unique<State>();
  state->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!state->ctx) return std::unexpected(tls_failure("TLS configuration error: " + openssl_reason()));
  SSL_CTX* ctx = state->ctx.get();
  if (auto loaded = load_authorities(ctx); !loaded) return std::unexpected(tls_failure("TLS configuration error: " + loaded.error()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Makes SSL_connect itself fail on a bad certificate; a client otherwise completes the handshake
  // regardless.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Many servers close without a close_notify; the HTTP framing tells a
  // complete body from a cut one.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  state->ssl.reset(SSL_new(ctx));
  SSL* ssl = state->ssl.get();
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
    return std::unexpected(tls_failure("TLS configuration error: " + openssl_reason()));
  const std::string name(without_brackets(host));
  // An address is matched against the certificate's IP entries and no server name is sent.
  if (is_address(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1)
      return std::unexpected(tls_failure("TLS configuration error: " + openssl_reason()));
  } else if (is_host_name(name)) {
    // The first call sends the name to the server, the second has the certificate checked against
    // it; neither implies the other.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
      return std::unexpected(tls_failure("TLS configuration error: " + openssl_reason()));
  } else {
    return std::unexpected(tls_failure("Cannot parse hostname for TLS SNI: " + name));
  }

  while (true) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    auto direction = wants(ssl, rc);
    if (!direction) {
      // A verification error names the actual cause, such as an expired certificate, where the
      // queue gives only a general failure.
      const long verify = SSL_get_verify_result(ssl);
      const std::string reason =
          verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openssl_reason();
      return std::unexpected(tls_failure(fmt::format("TLS handshake with {} failed: {}", name, reason)));
    }
    if (auto ready = wait(*direction); !ready) return std::unexpected(ready.error());
  }
  return std::unique_ptr<Tls_conn>(new Tls_conn(std::move(state)));
}

// A retry after waiting must pass the same bytes again; this holds because the view advances only
// after a successful write.
std::expected<void, failure> Tls_conn::send_all(std::string_view data, const socket_waiter& wait) {
  SSL* ssl = s_->ssl.get();
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t written = 0;
    const int rc = SSL_write_ex(ssl, data.data(), data.size(), &written);
    if (rc == 1) {
      data.remove_prefix(written);
      continue;
    }
    // The direction may be POLLIN even while sending, since TLS can need to read a protocol
    // message first.
    auto direction = wants(ssl, rc);
    if (!direction) return std::unexpected(failure{failure::Kind::Io, "TLS send: " + openssl_reason()});
    if (auto ready = wait(*direction); !ready) return ready;
  }
  return {};
}

// Returns as soon as some bytes are there, possibly fewer than `size`; 0 means the peer ended the
// stream.
std::expected<std::size_t, failure> Tls_conn::receive(char* buf, std::size_t size, const socket_waiter& wait) {
  SSL* ssl = s_->ssl.get();
  while (true) {
    ERR_clear_error();
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl, buf, size, &got);
    if (rc == 1) return got;
    const int error = SSL_get_error(ssl, rc);
    // Tested before wants, which would report this orderly end as a failure. With the option set
    // in connect, a bare connection close lands here too.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    auto direction = wants(ssl, rc);
    if (!direction) return std::unexpected(failure{failure::Kind::Io, "TLS receive: " + openssl_reason()});
    if (auto ready = wait(*direction); !ready) return std::unexpected(ready.error());
  }
}

}  // namespace vey::Http_timeout::detail
