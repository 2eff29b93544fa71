// Webhook approvals against an in-test receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/webhook.hpp"
#include "loop_fixtures.hpp"
#include "platform/digest.hpp"
#include "providers/http/http_timeout.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using Approval::approval_outcome;
using Steady = std::chrono::steady_clock;

constexpr const char* kSecret = "s3cret";

std::string lower(std::string s) {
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
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("receiver: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Receiver() {
    stop_ = true;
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
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  // The value of the first header named `name` (lower case), or "".
  static std::string header(const std::string& head, const std::string& name) {
    const std::string l = lower(head) + "\r\n";
    auto at = l.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    while (head[at] == ' ') ++at;
    return head.substr(at, l.find("\r\n", at) - at);
  }

  void handle(int c) {
    std::string data;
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
          length = std::stoul(head.substr(at + 17));
        }
        want = head_end + 4 + length;
      }
    }
    {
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

Engine::approval_request request() {
  Engine::approval_request r;
  r.agent_id = "agent-1";
  r.tool_name = "deploy";
  r.tool_input = Json::object({{"env", "prod"}, {"n", 1.5}});
  r.pending_action = Json::object(
      {{"tool_call_id", "tc-1"}, {"tool_name", "deploy"}, {"tool_input", r.tool_input}, {"prompt", "Deploy?"}});
  r.conversation.messages.push_back({});  // never sent
  return r;
}

class Webhook_test : public ::testing::Test {
 protected:
  void SetUp() override { Http_timeout::set_clock(); }
};

TEST_F(Webhook_test, SignedRequestByteForByte) {
  Receiver receiver(200, "\"Approved\"");
  EXPECT_EQ(Webhook::send_webhook_approval(receiver.url("/hook?x=1"), kSecret, 5.0, request()),
            approval_outcome(approval_outcome::Approved{}));
  const std::string body =
      R"({"agent_id":"agent-1","tool_name":"deploy","tool_input":{"env":"prod","n":1.5},)"
      R"("pending_action":{"tool_call_id":"tc-1","tool_name":"deploy","tool_input":{"env":"prod","n":1.5},"prompt":"Deploy?"}})";
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0], "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "X-VEY-Signature: sha256=" + Digest::hmac_sha256_hex(kSecret, body) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(Webhook::request_body(request()), body);
}

TEST_F(Webhook_test, Signatures) {
  EXPECT_EQ(Webhook::hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(Webhook::hmac_sha256_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // The receiver checks the empty key's signature like any other.
  Receiver receiver(200, "\"Approved\"", Receiver::Framing::Plain, "");
  EXPECT_EQ(Webhook::send_webhook_approval(receiver.url(), "", 5.0, request()),
            approval_outcome(approval_outcome::Approved{}));
  // A wrong secret is refused by the receiver.
  EXPECT_EQ(Webhook::send_webhook_approval(receiver.url(), "other", 5.0, request()),
            approval_outcome(approval_outcome::Rejected{"webhook returned HTTP 401"}));
}

TEST_F(Webhook_test, AnswersPlainAndChunked) {
  using F = Receiver::Framing;
  struct Case {
    int status;
    std::string body;
    approval_outcome want;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {200, "\"Approved\"", approval_outcome::Approved{}, {}},
      {200, "\"Timeout\"", approval_outcome::Timeout{}, {}},
      {200, R"({"tag":"Rejected","reason":"not on a Friday"})", approval_outcome::Rejected{"not on a Friday"}, {}},
      {200, R"({"tag":"Modified","new_input":{"env":"staging"}})",
       approval_outcome::Modified{Json::object({{"env", "staging"}})}, {}},
      {200, R"({"tag":"Modified"})", approval_outcome::Modified{Json()}, {}},
      {200, R"({"tag":"Escalated","target":"boss"})", approval_outcome::Escalated{"boss"}, {}},
      {200, R"({"tag":"Rejected"})", approval_outcome::Timeout{},
       {"[webhook] invalid outcome JSON: approval_outcome_of_json: Expected string, got null"}},
      {200, "approved", approval_outcome::Timeout{}, {"[webhook] non-JSON 200 response"}},
      {204, "", approval_outcome::Rejected{"webhook returned HTTP 204"}, {}},
      {302, "\"Approved\"", approval_outcome::Rejected{"webhook returned HTTP 302"}, {}},
      {500, "\"Approved\"", approval_outcome::Rejected{"webhook returned HTTP 500"}, {}},
  };
  for (F framing : {F::Plain, F::Chunked}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body + (framing == F::Chunked ? " chunked" : " plain"));
      test::Log_capture warnings;
      Receiver receiver(c.status, c.body, framing);
      EXPECT_EQ(Webhook::send_webhook_approval(receiver.url(), kSecret, 5.0, request()), c.want);
      EXPECT_EQ(warnings.taken(), c.warnings);
    }
  }
}

TEST_F(Webhook_test, AnswerBodyLimit) {
  using F = Receiver::Framing;
  // A JSON string exactly at the limit is read (and is no outcome); one byte
  // more is refused.
  const std::string at_limit = "\"" + std::string(Webhook::kMaxAnswerBody - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(Webhook::kMaxAnswerBody - 1, 'a') + "\"";
  const std::string huge(8 * Webhook::kMaxAnswerBody, 'a');
  for (F framing : {F::Plain, F::Chunked}) {
    test::Log_capture warnings;
    Receiver fits(200, at_limit, framing);
    EXPECT_EQ(Webhook::send_webhook_approval(fits.url(), kSecret, 10.0, request()),
              approval_outcome(approval_outcome::Timeout{}));
    for (const std::string* body : {&over, &huge}) {
      Receiver receiver(200, *body, framing);
      auto got = Webhook::send_webhook_approval(receiver.url(), kSecret, 10.0, request());
      ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(got));
      EXPECT_TRUE(std::get<approval_outcome::Rejected>(got).reason.starts_with("webhook error: ")) <<
          std::get<approval_outcome::Rejected>(got).reason;
    }
  }
}

TEST_F(Webhook_test, ReceiverRefusesADoubledContentLength) {
  // What the receiver does with a request that carries two lengths; ours
  // always carries one (checked byte for byte above).
  Receiver receiver(200, "\"Approved\"");
  auto got = Http_timeout::request_with_timeout(5.0, "127.0.0.1", receiver.port(), false, "POST", "/hook",
                                                {{"Content-Length", "2"}, {"Content-Length", "2"}}, "{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 400);
}

TEST_F(Webhook_test, FailuresBecomeOutcomes) {
  // An https URL is refused before any connection.
  const auto t0 = Steady::now();
  auto https = Webhook::send_webhook_approval("https://192.0.2.1/hook", kSecret, 30.0, request());
  EXPECT_LT(Steady::now() - t0, 2s);
  ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(https));
  EXPECT_TRUE(std::get<approval_outcome::Rejected>(https).reason.starts_with("webhook error: "));

  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1/hook", "http://:80/x", "http://127.0.0.1:99999/x"}) {
    auto bad = Webhook::send_webhook_approval(url, kSecret, 5.0, request());
    ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(bad)) << url;
    EXPECT_TRUE(std::get<approval_outcome::Rejected>(bad).reason.starts_with("webhook error: invalid URL")) << url;
  }

  // Nobody listening: an I/O failure.
  int port = 0;
  { Receiver gone(200, ""); port = gone.port(); }
  auto refused = Webhook::send_webhook_approval("http://127.0.0.1:" + std::to_string(port) + "/", kSecret, 5.0,
                                                request());
  ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(refused));
  EXPECT_TRUE(std::get<approval_outcome::Rejected>(refused).reason.starts_with("webhook I/O error: "));

  // No answer in time.
  Receiver silent(200, "\"Approved\"");
  silent.silent = true;
  const auto t1 = Steady::now();
  EXPECT_EQ(Webhook::send_webhook_approval(silent.url(), kSecret, 0.3, request()),
            approval_outcome(approval_outcome::Timeout{}));
  EXPECT_LT(Steady::now() - t1, 5s);

  // No HTTP clock installed.
  Http_timeout::reset_clock_for_tests();
  EXPECT_EQ(Webhook::send_webhook_approval(silent.url(), kSecret, 1.0, request()),
            approval_outcome(approval_outcome::Rejected{"webhook error: Http_timeout clock not set"}));
  Http_timeout::set_clock();
}

TEST(Webhook, Dechunk) {
  struct Case {
    std::string_view body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", "abc"},
      {"3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "abc0123456789"},
      {"3\nabc\n0\n", "abc"},
      {"0\r\n\r\n", ""},
      {"3\r\nabc\r\n", std::nullopt},     // no last chunk
      {"5\r\nabc\r\n0\r\n", std::nullopt},  // shorter than announced
      {"zz\r\nabc\r\n0\r\n", std::nullopt},
      {"3\r\nabcX0\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Webhook::dechunk(c.body, 100);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
  EXPECT_FALSE(Webhook::dechunk("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5).has_value());
  EXPECT_EQ(Webhook::dechunk("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5), "abcde");
}

}  // namespace
}  // namespace vey
