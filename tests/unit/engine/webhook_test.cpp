// Webhook approvals against an in-test receiver on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/engine/webhook.hpp"
#include "loop_fixtures.hpp"
#include "platform/digest.hpp"
#include "net/http_timeout.hpp"
#include "webhook_receiver.hpp"

namespace vey {
namespace {

using namespace std::chrono_literals;
using Approval::approval_outcome;
using Steady = std::chrono::steady_clock;
using test::kSecret;
using test::Receiver;

// Sends one fixed approval request to a Receiver on the loopback address and checks which approval
// outcome comes back. The tests cover the exact bytes sent, the signature, the reading of plain
// and chunked answers, the size limit and the ways a call can fail. Trouble on the way is expected
// to come back as a Rejected or Timeout outcome. The HTTP code needs a clock, which the fixture
// installs before each test.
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
  // Runs before each test, so one that ends early with the clock removed cannot spoil the next.
  void SetUp() override { Http_timeout::set_clock(); }
};

TEST_F(Webhook_test, SignedRequestByteForByte) {
  Receiver receiver(200, "\"Approved\"");
  EXPECT_EQ(Webhook::send_webhook_approval(receiver.url("/hook?x=1"), kSecret, 5.0, request()),
            approval_outcome(approval_outcome::Approved{}));
  // Member order counts, as the raw text is compared. The conversation does not appear although
  // the request holds a message.
  const std::string body =
      R"({"agent_id":"agent-1","tool_name":"deploy","tool_input":{"env":"prod","n":1.5},)"
      R"("pending_action":{"tool_call_id":"tc-1","tool_name":"deploy","tool_input":{"env":"prod","n":1.5},"prompt":"Deploy?"}})";
  ASSERT_EQ(receiver.requests().size(), 1u);
  // The digest is computed over the expected body, so one differing byte there would change the
  // signature header as well.
  EXPECT_EQ(receiver.requests()[0], "POST /hook?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "X-VEY-Signature: sha256=" + Digest::hmac_sha256_hex(kSecret, body) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(Webhook::request_body(request()), body);
}

TEST_F(Webhook_test, Signatures) {
  // The digest is written out because the receiver computes its own with the program's Digest
  // code, which could not reveal an error common to both sides.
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

// Only status 200 has its body read; any other status in the table is Rejected with the number,
// even when the body says "Approved". A 200 that holds no valid outcome becomes Timeout with one
// warning. A Modified without new_input is accepted with a null input, whereas a Rejected without
// a reason is invalid.
TEST_F(Webhook_test, AnswersPlainAndChunked) {
  using F = Receiver::Framing;
  struct Case {
    int status;
    std::string body;
    approval_outcome want;
    // Compared in full, so an empty list also demands that nothing was logged.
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
  // Framing must make no difference to the outcome or to the warnings.
  for (F framing : {F::Plain, F::Chunked}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body + (framing == F::Chunked ? " chunked" : " plain"));
      // Set up before the call and made anew for each case, so warnings from an earlier case are
      // not counted.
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
  // The two quotes count towards the size: the limit minus 1 letters plus 2 quotes is one byte too
  // many.
  const std::string over = "\"" + std::string(Webhook::kMaxAnswerBody - 1, 'a') + "\"";
  const std::string huge(8 * Webhook::kMaxAnswerBody, 'a');
  for (F framing : {F::Plain, F::Chunked}) {
    test::Log_capture warnings;
    Receiver fits(200, at_limit, framing);
    // Deadlines far past what the exchange takes on a loaded machine under a
    // sanitizer: a deadline would also answer Timeout.
    EXPECT_EQ(Webhook::send_webhook_approval(fits.url(), kSecret, 120.0, request()),
              approval_outcome(approval_outcome::Timeout{}));
    // The outcome tells the cases apart: a body that was read but is no outcome gives Timeout,
    // while one over the limit gives Rejected with an error text.
    for (const std::string* body : {&over, &huge}) {
      Receiver receiver(200, *body, framing);
      auto got = Webhook::send_webhook_approval(receiver.url(), kSecret, 120.0, request());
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
  // Both lengths are right for the two-byte body, so only the doubling can be at fault. The
  // request is unsigned as well, but the receiver checks the lengths first and so answers 400, not
  // 401.
  auto got = Http_timeout::request_with_timeout(5.0, "127.0.0.1", receiver.port(), false, "POST", "/hook",
                                                {{"Content-Length", "2"}, {"Content-Length", "2"}}, "{}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 400);
}

TEST_F(Webhook_test, FailuresBecomeOutcomes) {
  // An https URL is refused before any connection.
  const auto t0 = Steady::now();
  // The host lies in a range reserved for documentation, so a connection attempt would probably
  // hang until the 30 s deadline. Returning within 2 s shows that none was waited for.
  auto https = Webhook::send_webhook_approval("https://192.0.2.1/hook", kSecret, 30.0, request());
  EXPECT_LT(Steady::now() - t0, 2s);
  ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(https));
  EXPECT_TRUE(std::get<approval_outcome::Rejected>(https).reason.starts_with("webhook error: "));

  // In turn: an unsupported scheme, no scheme, an empty host and a port above 65535.
  for (const char* url : {"ftp://127.0.0.1/x", "127.0.0.1/hook", "http://:80/x", "http://127.0.0.1:99999/x"}) {
    auto bad = Webhook::send_webhook_approval(url, kSecret, 5.0, request());
    ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(bad)) << url;
    EXPECT_TRUE(std::get<approval_outcome::Rejected>(bad).reason.starts_with("webhook error: invalid URL")) << url;
  }

  // Nobody listening: an I/O failure.
  int port = 0;
  { Receiver gone(200, ""); port = gone.port(); }
  // The receiver that had this port was destroyed at the end of its block, which closed the
  // socket, so the connection is refused. The prefix for I/O errors differs from that for bad
  // URLs.
  auto refused = Webhook::send_webhook_approval("http://127.0.0.1:" + std::to_string(port) + "/", kSecret, 5.0,
                                                request());
  ASSERT_TRUE(std::holds_alternative<approval_outcome::Rejected>(refused));
  EXPECT_TRUE(std::get<approval_outcome::Rejected>(refused).reason.starts_with("webhook I/O error: "));

  // No answer in time.
  Receiver silent(200, "\"Approved\"");
  // Set before the request is sent, as the receiver looks at the flag only after reading and
  // checking a request.
  silent.silent = true;
  const auto t1 = Steady::now();
  EXPECT_EQ(Webhook::send_webhook_approval(silent.url(), kSecret, 0.3, request()),
            approval_outcome(approval_outcome::Timeout{}));
  // Far above the 0.3 s deadline to allow for a slow machine, yet low enough to show that the call
  // does not wait for the receiver.
  EXPECT_LT(Steady::now() - t1, 5s);

  // No HTTP clock installed.
  Http_timeout::reset_clock_for_tests();
  // The receiver is still silent, so a call that got as far as waiting would end in Timeout; the
  // text shows that the missing clock was noticed instead.
  EXPECT_EQ(Webhook::send_webhook_approval(silent.url(), kSecret, 1.0, request()),
            approval_outcome(approval_outcome::Rejected{"webhook error: Http_timeout clock not set"}));
  // The clock is shared by the whole process, so it is put back for tests that do not use this
  // fixture.
  Http_timeout::set_clock();
}

}  // namespace
}  // namespace vey
