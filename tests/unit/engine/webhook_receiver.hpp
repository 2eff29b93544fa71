// Test helper: an approver service for webhook approvals on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/digest.hpp"

namespace vey::test {

// Runs a small HTTP server on a thread of its own, so tests can send webhook requests over a real
// socket. The constructor listens on a free port and starts serve(), which accepts one connection
// at a time and passes it to handle(). That reads a whole request, records its raw bytes, checks
// length and signature, and sends what reply() builds. Tests look on from their own thread, so the
// recorded requests are guarded by a mutex and the flags are atomic. The destructor stops the
// thread before it closes the socket.
inline constexpr const char* kSecret = "s3cret";

inline std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The approver service: answers every POST whose signature checks out with
// its configured status and body, plainly or chunked. A request without
// exactly one Content-Length gets 400, a bad signature 401. With `silent`
// it reads the request and never answers.
class Receiver {
 public:
  enum class Framing { Plain, Chunked };

  Receiver(int status, std::string body, Framing framing = Framing::Plain, std::string secret = kSecret)
      : status_(status), body_(std::move(body)), framing_(framing), secret_(std::move(secret)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then writes it back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("receiver: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Started last, when fd_ is listening. A client may connect at once, as the connection waits
    // in the backlog until serve() accepts it.
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
    // Joining first keeps serve() from polling a closed descriptor.
    thread_.join();
    ::close(fd_);
  }

  std::atomic<bool> silent{false};
  std::string url(std::string_view path = "/hook") const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }

  // The raw bytes of an HTTP answer.
  static std::string reply(int status, std::string_view body, Framing framing) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (framing == Framing::Plain) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    // Uneven chunks, one with an extension, then a trailer.
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    // Sizes run 3, 22, 155 and so on, the last piece being cut to what is left: 10 bytes go out as
    // 3 and 7.
    std::size_t at = 0, size = 3;
    while (at < body.size()) {
      std::string_view piece = body.substr(at, size);
      char hex[32];
      std::snprintf(hex, sizeof hex, "%zx", piece.size());
      out += std::string(hex) + (at == 0 ? ";ext=1" : "") + "\r\n" + std::string(piece) + "\r\n";
      at += piece.size();
      size = size * 7 + 1;
    }
    return out + "0\r\nX-Trailer: 1\r\n\r\n";
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop notice stop_ within about 20 ms when idle.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // The value of the first header named `name` (lower case), or "".
  static std::string header(const std::string& head, const std::string& name) {
    // Lowering keeps the length, so positions found in l also fit head, from which the value is
    // taken with its case intact. The added line end closes the last header.
    const std::string l = lower(head) + "\r\n";
    auto at = l.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    while (head[at] == ' ') ++at;
    return head.substr(at, l.find("\r\n", at) - at);
  }

  void handle(int c) {
    std::string data;
    // want stays npos until the blank line has arrived, since the headers may come in several
    // reads.
    std::size_t head_end = std::string::npos, want = std::string::npos;
    int lengths = 0;
    char buf[65536];
    while (want == std::string::npos || data.size() < want) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::size_t length = 0;
        const std::string head = lower(data.substr(0, head_end));
        for (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos;
             at = head.find("\r\ncontent-length:", at + 1)) {
          ++lengths;
          // 17 is the length of the searched text, line break and colon included.
          length = std::stoul(head.substr(at + 17));
        }
        want = head_end + 4 + length;
      }
    }
    {
      // Recorded before the answer goes out, so a client that has its answer will find its request
      // in requests().
      std::lock_guard l(m_);
      requests_.push_back(data);
    }
    const std::string body = data.substr(head_end + 4);
    const std::string head = data.substr(0, head_end);
    std::string answer;
    if (lengths != 1) {
      answer = reply(400, "one Content-Length, please", Framing::Plain);
    } else if (header(head, "x-vey-signature") != "sha256=" + Digest::hmac_sha256_hex(secret_, body)) {
      answer = reply(401, "bad signature", Framing::Plain);
    } else if (silent) {
      // Holds the connection open until the client closes it or the receiver stops.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    } else {
      answer = reply(status_, body_, framing_);
    }
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int status_;
  std::string body_;
  Framing framing_;
  std::string secret_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;  // guarded by m_
  std::thread thread_;
};

}  // namespace vey::test
