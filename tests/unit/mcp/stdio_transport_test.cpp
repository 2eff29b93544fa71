/*
 * Runs the MCP stdio transport against three kinds of peer: scripted callbacks in memory, real
 * child processes, and a second transport joined by pipes. In the scripted cases the whole output
 * is fixed before the request is sent, so the tests show which lines the transport skips and which
 * one it takes as the answer. Errors are compared by category and full text where that text is
 * fixed. Two endings are kept apart throughout: the peer's output running out, and a close called
 * on the transport itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_transport_stdio.hpp"
#include "mcp_fixture.hpp"

namespace vey {
namespace {

using namespace Mcp_transport_stdio;
using Types::error_category;

// A transport reading `output` (in chunks of `chunk` bytes) and recording
// what it writes.
struct scripted {
  // The callbacks hold their own copies of these pointers, so the test and the transport share one
  // record, and it stays valid as long as either keeps it.
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  std::shared_ptr<state> transport;

  // Small chunks force the transport to assemble lines across reads. With 7 bytes, "#
  // banner\n\nhello" arrives as "# banne" and then "r\n\nhell": one line spans two reads and one
  // read spans several lines.
  explicit scripted(std::string output, std::size_t chunk = 7) {
    auto rest = std::make_shared<std::string>(std::move(output));
    transport = create_internal(
        [w = written](std::string_view data, std::stop_token) -> write_outcome {
          *w += data;
          return {};
        },
        [rest, chunk](std::span<char> buffer, std::stop_token) -> read_outcome {
          // Once the script is used up this gives 0, which the transport takes as the end of the
          // output.
          std::size_t n = std::min({chunk, buffer.size(), rest->size()});
          std::copy_n(rest->data(), n, buffer.data());
          rest->erase(0, n);
          return n;
        },
        [c = closes] { ++*c; });
  }
};

Mcp_types::jsonrpc_request req(Mcp_types::request_id id) { return {std::move(id), "m", std::nullopt}; }

TEST(Mcp_transport_stdio, SkipsNoiseAndPairsByIdWithCrlf) {
  // Everything before the last line must be passed over: comment, blank line, plain text,
  // notification, server request, and two responses with other ids. The id "4" is a string and
  // does not answer the number 4.
  scripted t(
      "# banner\n"
      "\n"
      "hello there\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/message"})" "\r\n"
      R"({"jsonrpc":"2.0","id":9,"method":"roots/list"})" "\n"
      R"({"jsonrpc":"2.0","id":"4","result":"text id"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"result":"other"})" "\n"
      R"({"jsonrpc":"2.0","id":4,"result":{"ok":true}})" "\r\n");
  auto r = t.transport->request(req(4));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(std::get<Json>(r->outcome).dump(), R"({"ok":true})");
  // The request goes out as one compact line ended by a line feed, with no key for the absent
  // params.
  EXPECT_EQ(*t.written, "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"m\"}\n");
}

TEST(Mcp_transport_stdio, EndOfOutputAndOversizeLinesEndTheTransport) {
  const error_category closed = error_category::External_failure{"MCP server closed connection"};
  {
    // 5 answered as "5" never matches.
    scripted t(R"({"id":"5","result":1})" "\n");
    EXPECT_EQ(t.transport->request(req(5)).error(), closed);
    EXPECT_EQ(t.transport->recv_message().error(), closed);
  }
  {
    // The first line passes the limit of 1048576 bytes long before its line feed. The matching
    // answer after it is never delivered: the second request gets the closed error, so an oversize
    // line is final.
    scripted t(std::string(2'000'000, 'x') + "\n" + R"({"id":1,"result":1})" "\n", 65536);
    EXPECT_EQ(t.transport->request(req(1)).error(),
              error_category(error_category::External_failure{"MCP message exceeds 1048576-byte limit"}));
    EXPECT_EQ(t.transport->request(req(1)).error(), closed);
  }
  {
    // A last line without a line feed counts.
    scripted t(R"({"id":1,"result":1})");
    EXPECT_TRUE(t.transport->request(req(1)));
    EXPECT_EQ(t.transport->recv_message().error(), closed);
  }
}

// The second close must not run the callback again, and a later notification must fail before it
// reaches the write callback.
TEST(Mcp_transport_stdio, CloseOnceThenWritesFail) {
  scripted t("");
  t.transport->close();
  t.transport->close();
  EXPECT_EQ(*t.closes, 1);
  EXPECT_EQ(t.transport->send_notification({"n", std::nullopt}).error(),
            error_category(error_category::External_failure{"transport closed"}));
  EXPECT_TRUE(t.written->empty());
}

TEST(Mcp_transport_stdio, CloseEndsABlockedRead) {
  auto transport = create(
      [](std::string_view, std::stop_token) -> write_outcome { return {}; },
      [](std::span<char>, std::stop_token stop) -> read_outcome {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A read that ends this way is reported as "transport closed", unlike a read of 0 bytes,
        // which means the server closed the connection.
        return std::unexpected(stopped{});
      });
  // Starts as a different error, so the final comparison cannot pass unless the thread stored a
  // result.
  Result<Mcp_types::jsonrpc_response> r = std::unexpected(error_category::Timeout{});
  std::thread reader([&] { r = transport->request(req(1)); });
  // Gives the other thread time to enter the read, so that the close has a blocked read to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  transport->close();
  // The join must come before `r` is read, since the other thread writes it.
  reader.join();
  EXPECT_EQ(r.error(), error_category(error_category::External_failure{"transport closed"}));
}

// The kind is the index of the variant that classify returns. An id together with a method is
// refused as a server request, and a null id is refused even when a result is present.
TEST(Mcp_transport_stdio, Classify) {
  struct Case {
    std::string json;
    int kind;  // 0 response, 1 notification, 2 refused
    std::string error;
  } cases[] = {
      {R"({"id":1,"error":{"code":1,"message":"m"}})", 0, ""},
      {R"({"method":"x"})", 1, ""},
      {R"({"id":1,"method":"x"})", 2, "MCP server-to-client requests not supported in v0.3.1"},
      {R"({"id":null,"result":1})", 2, "request_id: null is not accepted (JSON-RPC 2.0)"},
      {R"({"id":1})", 2, "MCP message missing required fields"},
      {"[1]", 2, "MCP message missing required fields"},
  };
  for (const auto& c : cases) {
    auto r = classify(*Json::parse(c.json));
    if (c.kind == 2) {
      // An accepted message turns into the text "accepted", so a wrong acceptance shows up as a
      // plain mismatch.
      EXPECT_EQ(r ? "accepted" : r.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(r) << c.json;
      EXPECT_EQ(static_cast<int>(r->index()), c.kind) << c.json;
    }
  }
  // Only one carriage return is removed, and below, a comment line needs its # as the very first
  // character.
  EXPECT_EQ(strip_cr("a\r\r"), "a\r");
  EXPECT_TRUE(is_comment_line("#x"));
  EXPECT_FALSE(is_comment_line(" #x"));
  EXPECT_EQ(env_to_array({{"A", "1"}, {"B", "x=y"}}), (std::vector<std::string>{"A=1", "B=x=y"}));
}

TEST(Mcp_transport_stdio, ChildEnvironmentIsFiltered) {
  // LANG is set here so that its absence in the child proves filtering, not that the parent never
  // had it.
  test::scoped_env lang("LANG", "xx_YY.UTF-8");
  auto started = spawn_with({}, VEY_PYTHON3, {test::fake_stdio_server(), "normal"},
                            {{"PATH", "/configured/bin"}, {"EXTRA", "1"}});
  ASSERT_TRUE(started) << error_text(started.error());
  auto r = started->transport->request({1, "env", std::nullopt});
  ASSERT_TRUE(r) << error_text(r.error());
  const Json& env = std::get<Json>(r->outcome);
  EXPECT_EQ(env.find("PATH")->as_string(), "/configured/bin");
  EXPECT_EQ(env.find("EXTRA")->as_string(), "1");
  EXPECT_EQ(env.find("LANG"), nullptr);
  // HOME is passed on from the parent, but the test may itself run without one.
  if (const char* home = std::getenv("HOME")) {
    EXPECT_EQ(env.find("HOME")->as_string(), home);
  }
  // Closing comes first because the child is expected to exit once its transport is gone; the
  // deadline keeps a stuck child from hanging the test.
  started->transport->close();
  EXPECT_TRUE(started->child->wait(Process::deadline_after(10), {}));
}

TEST(Mcp_transport_stdio, SpawnFailures) {
  auto missing = spawn_with({}, "vey-no-such-program", {});
  ASSERT_FALSE(missing);
  auto* e = std::get_if<error_category::External_failure>(&missing.error());
  ASSERT_NE(e, nullptr);
  // Only the start is compared, as the rest is the reason for the failed spawn.
  EXPECT_TRUE(e->message.starts_with("spawn vey-no-such-program failed: ")) << e->message;

  // A manager that gives a reason makes spawn_with fail with Internal, not External_failure,
  // although the program named is an ordinary one.
  process_manager windows{[] { return std::optional<std::string>("no child processes here"); }};
  EXPECT_EQ(spawn_with(windows, "true", {}).error(),
            error_category(error_category::Internal{"MCP stdio transport unavailable: no child processes here"}));
}

TEST(Mcp_transport_stdio, PairJoinsTwoTransportsBackToBack) {
  auto joined = pair();
  ASSERT_TRUE(joined) << error_text(joined.error());
  auto [client, server] = std::move(*joined);

  // The server side answers before the client asks: the pipe holds it.
  server->write_raw("# banner\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"ok\":true}}\n");
  auto r = client->request({1, "ping", std::nullopt});
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(std::get<Json>(r->outcome).dump(), R"({"ok":true})");

  ASSERT_TRUE(client->send_notification({"notifications/initialized", std::nullopt}));
  auto got = server->recv_message();  // the request line is dropped as a server-side request
  ASSERT_TRUE(got) << error_text(got.error());
  EXPECT_EQ(std::get<Mcp_types::notification>(*got).method, "notifications/initialized");

  // A read blocked on an empty pipe ends when its own transport closes.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client->close();
  });
  auto blocked = client->recv_message();
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a joinable
  // thread ends the process.
  closer.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(error_text(blocked.error()), "External_failure: transport closed");

  // Closing the client ended the server's input; the server can still write.
  auto ended = server->recv_message();
  ASSERT_FALSE(ended);
  // The peer's close reads as the end of input, while the client's own close above gave "transport
  // closed".
  EXPECT_EQ(error_text(ended.error()), "External_failure: MCP server closed connection");
  EXPECT_TRUE(server->send_notification({"n", std::nullopt}));
}

}  // namespace
}  // namespace vey
