// TLS over a connected non-blocking socket (internal to lib/net).
//
// Certificates are always verified: against the system's certificate
// authorities (SSL_CERT_FILE and SSL_CERT_DIR honoured), with the host name
// (or address) of the request; a host name is also sent as the server name.
// A session belongs to one request on one thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "net/http_timeout.hpp"

namespace vey::Http_timeout::detail {

class Tls_conn {
 public:
  // The handshake on `fd` (not owned). Failures (Kind::Failure): "TLS
  // configuration error: <reason>" when the certificate authorities cannot be
  // loaded; "Cannot parse hostname for TLS SNI: <host>" for a host that is
  // neither a host name nor an address; "TLS handshake with <host> failed:
  // <reason>" (the certificate check's reason when it refused the server).
  static std::expected<std::unique_ptr<Tls_conn>, failure> connect(int fd, std::string_view host,
                                                                   const socket_waiter& wait);
  ~Tls_conn();
  Tls_conn(const Tls_conn&) = delete;
  Tls_conn& operator=(const Tls_conn&) = delete;

  std::expected<void, failure> send_all(std::string_view data, const socket_waiter& wait);
  // Up to `size` bytes into `buf`; 0 when the peer has closed.
  std::expected<std::size_t, failure> receive(char* buf, std::size_t size, const socket_waiter& wait);

 private:
  struct State;
  explicit Tls_conn(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Whether `host` is a host name fit for server name indication: labels of
// ASCII letters, digits and hyphens separated by single points.
bool is_host_name(std::string_view host);

}  // namespace vey::Http_timeout::detail
