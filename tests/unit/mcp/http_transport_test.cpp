/*
 * Checks the MCP HTTP client mostly without sockets, by giving it a network function that answers
 * from a queue and records what was posted. A test queues its answers first, creates the client
 * over that function, makes its calls and then compares both the results and the recorded posts.
 * The session id is the state that links calls: a reply sets it and later requests carry it. Event
 * streams are read from a string through a byte source, and a sampling request found in one goes
 * back out through the same network. One test uses the default network to see how a failed https
 * POST is reported.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "mcp/mcp_transport_http.hpp"

namespace vey {
namespace {

using namespace Mcp_transport_http;
using Types::error_category;

// A network that records every POST and answers from a script.
struct scripted_network {
  struct sent {
    std::string host;
    int port;
    bool https;
    std::string path;
    Http_timeout::header_list headers;
    std::string body;
  };
  using answer = std::expected<Http_timeout::response, Http_timeout::failure>;
  // Shared pointers let the function handed to the client and the test work on the same lists, so
  // answers queued after create() are still found.
  std::shared_ptr<std::vector<sent>> posts = std::make_shared<std::vector<sent>>();
  std::shared_ptr<std::deque<answer>> answers = std::make_shared<std::deque<answer>>();

  network net() const {
    // The pointers are captured by copy, so the function stays valid independently of the
    // scripted_network object. The timeout and the first unnamed text argument are ignored and
    // therefore not checked by these tests.
    return network{[posts = posts, answers = answers](double, std::string_view host, int port, bool https,
                                                      std::string_view, std::string_view path,
                                                      const Http_timeout::header_list& headers,
                                                      std::string_view body) -> answer {
      // The views are copied into strings because the text they refer to need not outlive the
      // call. Recording comes first, so posts that end in a failure are counted as well.
      posts->push_back({std::string(host), port, https, std::string(path), headers, std::string(body)});
      // An unplanned POST gets a 500, which shows up as a failed expectation. Calling front() on
      // an empty deque would be undefined behaviour.
      if (answers->empty()) return Http_timeout::response{500, "", ""};
      // The answer is copied out before pop_front destroys it.
      auto a = answers->front();
      answers->pop_front();
      return a;
    }};
  }
  // Headers are given as one raw text with a header on each line, ending in either \n or \r\n.
  void reply(int status, std::string headers, std::string body) {
    answers->push_back(Http_timeout::response{status, std::move(headers), std::move(body)});
  }
};

// The name is compared with exact case and the first match wins, so a lookup also fixes the
// spelling the client sends.
std::optional<std::string> header(const Http_timeout::header_list& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

Mcp_types::jsonrpc_request req(std::int64_t id) { return {id, "tools/list", Json::object()}; }

// The rows fix the defaults: port 80 or 443 by scheme, "/" for a missing path and "localhost" for
// an empty host. Query and fragment are dropped and the brackets of an IPv6 host removed. The
// empty host is accepted only at this level; upgrade_https refuses such a URL.
TEST(Mcp_transport_http, UriParts) {
  struct Case {
    std::string url;
    std::string host;
    int port;
    std::string path;
  } cases[] = {
      {"http://example.com", "example.com", 80, "/"},
      {"http://127.0.0.1:8080/mcp?x=1#f", "127.0.0.1", 8080, "/mcp"},
      {"https://h/a/b", "h", 443, "/a/b"},
      {"http:///mcp", "localhost", 80, "/mcp"},
      {"http://[::1]:9/m", "::1", 9, "/m"},
  };
  for (const auto& c : cases) {
    auto u = parse_uri(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

TEST(Mcp_transport_http, SessionIdIsCapturedAndSentBack) {
  scripted_network n;
  // The odd case of the name and the blanks around the value are deliberate: the id must be found
  // regardless of case and sent back as "AbC123" without padding.
  n.reply(200, "Content-Type: application/json\nMcP-SeSsIoN-iD:  AbC123 \r\n",
          R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // For a notification 202 is a success, while request_response treats the same status as an error
  // because it needs a result.
  n.reply(202, "", "");
  auto t = create("http://127.0.0.1:7/mcp", n.net(), {{"Authorization", "Bearer k"}});
  auto r = t->request_response(req(1));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_TRUE(t->notify({"notifications/initialized", Json::object()}));
  ASSERT_EQ(n.posts->size(), 2u);
  const auto& first = (*n.posts)[0];
  EXPECT_EQ(first.path, "/mcp");
  EXPECT_EQ(first.body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  // The whole list is compared, so this also shows that the first request carries no session
  // header and that the caller's own headers follow the fixed ones.
  EXPECT_EQ(first.headers, (Http_timeout::header_list{{"Content-Type", "application/json"},
                                                      {"Accept", "application/json, text/event-stream"},
                                                      {"Authorization", "Bearer k"}}));
  EXPECT_EQ(header((*n.posts)[1].headers, "mcp-session-id"), "AbC123");

  // The last matching line wins; a longer name is no match.
  t->capture_session_id_from_str("mcp-session-id: one\nmcp-session-idx: no\nMCP-SESSION-ID:\ttwo\r\n");
  EXPECT_EQ(t->session_id(), "two");
}

TEST(Mcp_transport_http, FailuresByStatusAndBody) {
  struct Case {
    Http_timeout::response reply;
    error_category error;
  } cases[] = {
      {{500, "mcp-session-id: s500\n", "boom"}, error_category::Internal{"MCP HTTP error status 500"}},
      {{202, "", ""}, error_category::Internal{"MCP HTTP request received 202 (expected response)"}},
      {{200, "", R"({"jsonrpc":"2.0","id":2,"result":{}})"}, error_category::Internal{"MCP HTTP response id mismatch"}},
      {{200, "Content-Type: text/event-stream\n", "event: message\ndata: {}\n\n"},
       error_category::Invalid_input{"MCP HTTP response is not valid JSON: JSON parse error at line 1, column 1: "
                                     "unexpected character 'e'"}},
      {{200, "", R"({"id":1})"},
       error_category::Invalid_input{"MCP HTTP response is not JSON-RPC: response: neither result nor error present"}},
  };
  // Each row gets a new network and client, so no session id or leftover answer reaches the next
  // one. In the event-stream row the body still goes to the JSON parser, which stops at the 'e' of
  // "event" in column 1.
  for (const auto& c : cases) {
    scripted_network n;
    n.answers->push_back(c.reply);
    auto t = create("http://h/", n.net());
    auto r = t->request_response(req(1));
    ASSERT_FALSE(r) << c.reply.body;
    EXPECT_EQ(error_text(r.error()), error_text(c.error)) << c.reply.body;
  }
  scripted_network n;
  n.reply(500, "mcp-session-id: s500\n", "");
  n.reply(500, "", "");
  auto t = create("http://h/", n.net());
  EXPECT_FALSE(t->request_response(req(1)));
  // The id is taken from the reply even though its status made the call fail.
  EXPECT_EQ(t->session_id(), "s500");
  EXPECT_EQ(t->notify({"n", std::nullopt}).error(),
            error_category(error_category::Internal{"MCP HTTP notification error status 500"}));

  // A timeout becomes its own category and loses the text "x", while an I/O failure becomes
  // Internal and keeps its text, as the next pair shows.
  n.answers->push_back(std::unexpected(Http_timeout::failure{Http_timeout::failure::Kind::Timed_out, "x"}));
  EXPECT_EQ(t->request_response(req(1)).error(), error_category(error_category::Timeout{}));
  n.answers->push_back(std::unexpected(Http_timeout::failure{Http_timeout::failure::Kind::Io, "refused"}));
  EXPECT_EQ(t->request_response(req(1)).error(),
            error_category(error_category::Internal{"MCP HTTP POST failed: refused"}));

  t->close();
  // Four posts have been made by now. The number must not change, so a closed client refuses
  // before it reaches the network.
  const auto sent = n.posts->size();
  EXPECT_EQ(t->request_response(req(1)).error(), error_category(error_category::Internal{"transport closed"}));
  EXPECT_EQ(n.posts->size(), sent);
}

TEST(Mcp_transport_http, HttpsIsRefusedByThePlainClient) {
  Http_timeout::set_clock();
  auto t = create("https://127.0.0.1:1/mcp", network{});
  auto r = t->request_response(req(1));
  ASSERT_FALSE(r);
  auto text = error_text(r.error());
  // Only the common beginning is compared, since the rest depends on what stopped the POST.
  EXPECT_TRUE(text.starts_with("Internal: MCP HTTP POST failed: ")) << text;
}

Mcp_transport_stdio::byte_source source_of(std::string text) {
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest](std::span<char> buffer, std::stop_token) -> Mcp_transport_stdio::read_outcome {
    // When the text is used up n is 0, which the reader takes as the end of the stream.
    std::size_t n = std::min(buffer.size(), rest->size());
    std::copy_n(rest->data(), n, buffer.data());
    rest->erase(0, n);
    return n;
  };
}

TEST(Mcp_transport_http, EventStreamWithSamplingRequest) {
  scripted_network n;
  // This answer is for the POST that returns the sampling result; parsing the stream itself needs
  // none.
  n.reply(202, "mcp-session-id: after-sampling\n", "");
  auto t = create("http://h/mcp", n.net());
  Json seen;
  t->set_sampling_handler([&](const Json& params) -> Result<Json> {
    seen = params;
    return Json::object({{"role", "assistant"}});
  });
  // Blank data, text that isn't JSON, a bare number, a comment, a notification and a response with
  // another id are passed over. The request "s1" is answered while the stream is still being read,
  // and the response with id 7 ends the call.
  auto r = t->parse_sse_response(std::int64_t{7}, source_of(
      "event: message\n"
      "data:\n"
      "data: not json\n"
      "data: 5\n"
      ": comment\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"sampling/createMessage\",\"params\":{\"q\":1}}\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":6,\"result\":\"other\"}\n"
      "id: 3\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"done\":true}}\n"));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(std::get<Json>(r->outcome).dump(), R"({"done":true})");
  EXPECT_EQ(seen.dump(), R"({"q":1})");
  // Exactly one POST means that only the sampling request was answered, not the notification or
  // the response with id 6.
  ASSERT_EQ(n.posts->size(), 1u);
  EXPECT_EQ((*n.posts)[0].body, R"({"jsonrpc":"2.0","id":"s1","result":{"role":"assistant"}})");
  EXPECT_EQ(t->session_id(), "after-sampling");

  // A stream that holds only the response for id 6 runs out, which is an error and not an empty
  // success.
  EXPECT_EQ(t->parse_sse_response(std::int64_t{7}, source_of("data: {\"id\":6,\"result\":1}\n")).error(),
            error_category(error_category::Internal{"MCP HTTP SSE stream ended without response"}));
}

}  // namespace
}  // namespace vey
