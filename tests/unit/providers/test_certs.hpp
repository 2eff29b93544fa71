// Test certificates made with the openssl command, in a temporary directory:
//   ca.pem        a test certificate authority
//   server.pem    signed by it, for DNS:localhost, IP:127.0.0.1 and IP:::1
//   name.pem      signed by it, for DNS:localhost only
//   self.pem      self-signed, for DNS:localhost and IP:127.0.0.1
// each with its key beside it (<name>.key).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fake_server.hpp"

namespace vey::test {

class Test_certs {
 public:
  Test_certs() {
    const std::string d = dir_.path().string();
    run(fmt::format("openssl req -x509 {} -keyout {}/ca.key -out {}/ca.pem -days 2 -subj /CN=vey-test-ca "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                    kKey, d, d));
    issue("server", "DNS:localhost,IP:127.0.0.1,IP:::1");
    issue("name", "DNS:localhost");
    run(fmt::format("openssl req -x509 {} -keyout {}/self.key -out {}/self.pem -days 2 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost,IP:127.0.0.1",
                    kKey, d, d));
  }

  std::string file(std::string_view name) const { return (dir_.path() / name).string(); }

  // The fake model server over TLS with the certificate `cert` ("server",
  // "name" or "self"), answering `scenario`.
  std::unique_ptr<Fake_server> server(std::string_view cert, std::string_view scenario,
                                      std::string bind = "127.0.0.1") const {
    return std::make_unique<Fake_server>(
        scenario, std::vector<std::string>{"--tls-cert", file(std::string(cert) + ".pem"), "--tls-key",
                                           file(std::string(cert) + ".key"), "--bind", std::move(bind)});
  }

 private:
  static constexpr std::string_view kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

  static void run(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  void issue(std::string_view name, std::string_view names) const {
    const std::string d = dir_.path().string();
    run(fmt::format("openssl req {} -keyout {}/{}.key -out {}/{}.csr -subj /CN=localhost", kKey, d, name, d, name));
    write_file(dir_.path() / (std::string(name) + ".ext"),
               fmt::format("subjectAltName={}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", names));
    run(fmt::format("openssl x509 -req -in {0}/{1}.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial "
                    "-out {0}/{1}.pem -days 2 -extfile {0}/{1}.ext",
                    d, name));
  }

  Temp_dir dir_;
};

}  // namespace vey::test
