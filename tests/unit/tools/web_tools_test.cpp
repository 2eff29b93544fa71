// The web tools: URL checks, the handlers over a scripted request function,
// and real requests to local servers (plain and TLS).
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "net/http_timeout.hpp"
#include "tools/web_tools.hpp"
#include "unit/providers/fake_server.hpp"
#include "unit/providers/test_certs.hpp"
#include "unit/tools/tool_test_support.hpp"

namespace vey::Builtin_tools {
namespace {

using test::json;
using test::outcome;

// A request function that answers `status` and `body` and remembers the URL.
struct Scripted_get {
  int status = 200;
  std::string body;
  std::string error;
  // Shared because fn() copies the struct: the URLs recorded by the copy land in the same vector,
  // so page.urls on the original still shows them after the call.
  std::shared_ptr<std::vector<std::string>> urls = std::make_shared<std::vector<std::string>>();

  http_get_fn fn() const {
    // The copy is taken when fn() runs, so a later change to body, status or error does not reach
    // a function already handed out. The tests call page.fn() anew for each request.
    return [*this](std::string_view url) -> std::expected<http_answer, std::string> {
      urls->emplace_back(url);
      if (!error.empty()) return std::unexpected(error);
      return http_answer{status, body};
    };
  }
};

TEST(Web_tools, UrlChecks) {
  // What stands before the first colon is the scheme, and case counts: "localhost:8080" is refused
  // for a scheme localhost, "HTTP" is not http, and "/a:b" has none because a slash comes first. A
  // port must be plain digits and in range.
  const std::pair<const char*, const char*> refused[] = {
      {"example.com/x", "URL must include a scheme (http:// or https://)"},
      {"/a:b", "URL must include a scheme (http:// or https://)"},
      {"", "URL must include a scheme (http:// or https://)"},
      {"ftp://h/x", "Unsupported URL scheme: ftp. Only http and https are allowed."},
      {"localhost:8080", "Unsupported URL scheme: localhost. Only http and https are allowed."},
      {"HTTP://h/", "Unsupported URL scheme: HTTP. Only http and https are allowed."},
      {"http://h/a b", "Invalid URL: control characters and blanks are not allowed"},
      {"http://h/a\r\nX-Injected: 1", "Invalid URL: control characters and blanks are not allowed"},
      {"http://h\t/", "Invalid URL: control characters and blanks are not allowed"},
      {"http:h/x", "Invalid URL: expected \"//\" after the scheme"},
      {"http://h:99999/", "Invalid URL: bad port 99999"},
      {"http://h:+80/", "Invalid URL: bad port +80"},
      {"http://h:8x/", "Invalid URL: bad port 8x"},
      {"http://h<x>/", "Invalid URL: bad host"},
      {"http://[::1/", "Invalid URL: unclosed [ in the host"},
  };
  for (const auto& [text, message] : refused) EXPECT_EQ(validate_url(text).error(), message) << text;

  struct Case {
    const char* text;
    std::string host;
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
  };
  // User info and fragment are dropped, the brackets of [::1] are stripped from the host, and %20
  // stays encoded. An empty path stays empty here; it becomes "/" when the request is sent.
  const Case accepted[] = {
      {"http://h", "h", std::nullopt, "", std::nullopt},
      {"https://user:pw@h.example:8443/p/q?a=1&b=%20#frag", "h.example", 8443, "/p/q", "a=1&b=%20"},
      {"http://[::1]:8080/x", "::1", 8080, "/x", std::nullopt},
      {"http:///x?", "", std::nullopt, "/x", ""},
      {"http://h:/", "h", std::nullopt, "/", std::nullopt},
  };
  for (const Case& c : accepted) {
    auto u = validate_url(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
  }
}

TEST(Web_tools, FetchUrl) {
  // The body is 600012 bytes: 10 digits, 2 for é and 600000 x. The status 404 shows that fetch_url
  // hands an HTTP error status back as an ordinary result, where read_webpage turns it into an
  // error.
  Scripted_get page{404, "0123456789\xC3\xA9" + std::string(600000, 'x'), ""};
  const auto fetch = [&](const char* input) { return outcome(fetch_url(page.fn(), json(input))); };
  const Json small = test::success(fetch_url(page.fn(), json(R"({"url":"http://h/","max_length":5})")));
  // The 60 bytes are 43 of JSON up to the quote that opens content, then 10 digits, 2 for é and 5
  // x. A max_length of 5 is raised to 100, as the content_length below confirms.
  EXPECT_EQ(small.dump().substr(0, 60), R"({"url":"http://h/","status":404,"content":"0123456789é)" + std::string(5, 'x'));
  EXPECT_EQ(small.find("content_length")->as_int(), 100);
  EXPECT_TRUE(small.find("truncated")->as_bool());
  // A cut never splits a character: 11 bytes allowed, the 2-byte é does not fit.
  page.body = "0123456789\xC3\xA9";
  EXPECT_EQ(test::success(fetch_url(page.fn(), json(R"({"url":"u","max_length":100})"))).find("content")->as_string(),
            page.body);
  // These are 101 bytes against a limit of 100. The cut would fall between the two bytes of é, so
  // both go and 99 remain.
  page.body = std::string(99, 'a') + "\xC3\xA9";
  EXPECT_EQ(test::success(fetch_url(page.fn(), json(R"({"url":"u","max_length":100})"))).find("content")->as_string(),
            std::string(99, 'a'));
  // Longer than both limits tried next, so the lengths come from the limits: 10000000 is lowered
  // to 500000, and without max_length the limit is 50000.
  page.body = std::string(600000, 'x');
  EXPECT_EQ(test::success(fetch_url(page.fn(), json(R"({"url":"u","max_length":10000000})"))).find("content_length")->as_int(),
            500000);
  EXPECT_EQ(test::success(fetch_url(page.fn(), json(R"({"url":"u"})"))).find("content_length")->as_int(), 50000);

  EXPECT_EQ(fetch(R"({"url":""})"), "ERROR Invalid_input: Missing url parameter | Missing url");
  EXPECT_EQ(fetch(R"({"url":null})"), "ERROR Invalid_input: Missing url parameter | Missing url");
  page.error = "HTTP request failed: boom";
  EXPECT_EQ(fetch(R"({"url":"u"})"), "ERROR External_failure: HTTP request failed: boom | HTTP request failed: boom (retryable)");
  // An argument of the wrong type throws, unlike a missing url, which gives an error result.
  EXPECT_THROW(fetch(R"({"url":"u","max_length":"5"})"), std::invalid_argument);
}

TEST(Web_tools, ReadWebpage) {
  Scripted_get page{200,
                    "<html><head><title>T</title><script>var x;</script><style>p{}</style></head>"
                    "<body><noscript>no</noscript><p> Hello  </p><b>world</b><!-- c --></body></html>",
                    ""};
  // The title counts as text too, while script, style, noscript and comment are left out and runs
  // of blanks become one: 1 + 1 + 5 + 1 + 5 = 13.
  EXPECT_EQ(outcome(read_webpage(page.fn(), json(R"({"url":"http://h/"})"))),
            R"({"url":"http://h/","title":"T","text":"T Hello world","text_length":13,"truncated":false})");
  // The limit of 1 is raised to 100: "Bold " takes 5 and leaves room for 95 of the 200 y. The
  // text_length is that of the cut text.
  page.body = "<title>Bold</title><p>" + std::string(200, 'y') + "</p>";
  EXPECT_EQ(outcome(read_webpage(page.fn(), json(R"({"url":"u","max_length":1})"))),
            R"({"url":"u","title":"Bold","text":"Bold )" + std::string(95, 'y') + R"(","text_length":100,"truncated":true})");

  // The page body stays readable, so the status alone causes the error. Of these, 503 and 429 are
  // marked retryable; an unfollowed redirect such as 301 is an error as well.
  const std::pair<int, const char*> statuses[] = {
      {503, "ERROR External_failure: HTTP 503 | HTTP 503 fetching u (retryable)"},
      {429, "ERROR External_failure: HTTP 429 | HTTP 429 fetching u (retryable)"},
      {404, "ERROR External_failure: HTTP 404 | HTTP 404 fetching u"},
      {0, "ERROR External_failure: HTTP 0 | HTTP 0 fetching u"},
      {301, "ERROR External_failure: HTTP 301 | HTTP 301 fetching u"},
  };
  for (const auto& [status, want] : statuses) {
    page.status = status;
    EXPECT_EQ(outcome(read_webpage(page.fn(), json(R"({"url":"u"})"))), want);
  }
  // The loop left 301 behind, which would end the call before the HTML is parsed. The 5000 "<" are
  // plain text and add no depth; the 5000 unclosed div elements nest in each other and pass the
  // limit of 4096.
  page.status = 200;
  page.body = std::string(5000, '<') ;
  for (int i = 0; i < 5000; ++i) page.body += "<div>";
  EXPECT_EQ(outcome(read_webpage(page.fn(), json(R"({"url":"u"})"))),
            "ERROR External_failure: HTML nesting deeper than 4096 levels | HTML nesting deeper than 4096 levels");
}

TEST(Web_tools, WebSearch) {
  Scripted_get page{200,
                    "<table><tr><td><a class='result-link' href='https://one/'>One</a></td></tr>"
                    "<tr><td class='result-snippet'> first  <b>snippet</b> </td></tr>"
                    "<tr><td><a class='x result-link'>Two</a></td></tr>"
                    "<tr><td class='result-snippet'>second</td></tr>"
                    "<tr><td><a class='result-link' href='/three'>Three</a></td></tr></table>",
                    ""};
  // Links and snippets are paired by position, and a link without a snippet is dropped: three
  // links and two snippets give two results. The link without href keeps its place with an empty
  // url.
  EXPECT_EQ(outcome(web_search(page.fn(), "http://s/lite?q=", json(R"({"query":"a&b c/\u00fc~"})"))),
            R"({"query":"a&b c/ü~","results":[{"title":"One","url":"https://one/","snippet":"first snippet"},)"
            R"({"title":"Two","url":"","snippet":"second"}],"result_count":2})");
  // The query is percent-encoded byte by byte, so ü becomes its two UTF-8 bytes %C3%BC, the slash
  // is escaped too, and ~ stays as it is.
  EXPECT_EQ(page.urls->back(), "http://s/lite?q=a%26b%20c%2F%C3%BC~");
  // A title is the one text of a link, looking through one element, not two.
  page.body = "<a class=result-link> <i>Nested</i> </a><a class=result-link>a<b>b</b></a>"
              "<a class=result-link><b><i>Deep</i></b></a>"
              "<table><tr><td class=result-snippet>1</td><td class=result-snippet>2</td>"
              "<td class=result-snippet>3</td></tr></table>";
  // Blank text around the i element is ignored, so "Nested" is found. The second link has two
  // texts and the third hides its text two elements deep: both titles are empty, but the results
  // stay, which keeps the snippets aligned.
  EXPECT_EQ(test::success(web_search(page.fn(), "s", json(R"({"query":"q"})"))).find("results")->dump(),
            R"([{"title":"Nested","url":"","snippet":"1"},{"title":"","url":"","snippet":"2"},)"
            R"({"title":"","url":"","snippet":"3"}])");
  EXPECT_EQ(test::success(web_search(page.fn(), "s", json(R"({"query":"q","max_results":0})"))).find("result_count")->as_int(), 1);
  std::string many;
  for (int i = 0; i < 30; ++i) many += "<a class=result-link>t</a><td class=result-snippet>s</td>";
  page.body = "<table><tr>" + many + "</tr></table>";
  // With 30 pairs on the page, the upper bound of 20 decides, not the 50 asked for.
  EXPECT_EQ(test::success(web_search(page.fn(), "s", json(R"({"query":"q","max_results":50})"))).find("result_count")->as_int(), 20);
  EXPECT_EQ(outcome(web_search(page.fn(), "s", json("{}"))), "ERROR Invalid_input: Missing query parameter | Missing query");
  EXPECT_EQ(outcome(web_search(no_network_get, kSearchPage, json(R"({"query":"q"})"))),
            "ERROR External_failure: HTTP request failed: network access is not enabled | "
            "HTTP request failed: network access is not enabled (retryable)");
}

class Web_requests : public ::testing::Test {
 protected:
  void SetUp() override { Http_timeout::set_clock(); }
};

TEST_F(Web_requests, PlainHttpRequestsAsSent) {
  struct Case {
    std::string path_and_query;
    std::string target;
  };
  const Case cases[] = {{"", "/"}, {"/p?a=1", "/p?a=1"}, {"/x#frag", "/x"}};
  for (const Case& c : cases) {
    // Each case has its own peer, so received() holds a single request that can be compared byte
    // for byte, header order included. The chunked reply, one chunk of 2 bytes and the closing 0,
    // must arrive as plain "hi".
    test::Raw_peer peer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", true};
    auto got = http_get(fmt::format("http://127.0.0.1:{}{}", peer.port(), c.path_and_query));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hi");
    EXPECT_EQ(peer.received(), "GET " + c.target +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nuser-agent: V-E-Y/0.1 (native agent runtime)\r\n"
                                   "Connection: close\r\n\r\n");
  }
  // An IPv6 literal where the loopback has one: the Host header keeps the brackets.
  try {
    // A std::runtime_error thrown in this block is taken to mean that there is no IPv6 loopback,
    // and the test goes on. Failed assertions do not throw by default, so they still count.
    auto v6 = std::make_unique<test::Fake_server>(R"({"default": {"body": "six"}})",
                                                  std::vector<std::string>{"--bind", "::1"});
    auto got = http_get(fmt::format("http://[::1]:{}/v6", v6->port()));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->body, "six");
    EXPECT_TRUE(v6->request(1).starts_with("GET /v6 HTTP/1.1\r\nHost: [::1]\r\n")) << v6->request(1);
  } catch (const std::runtime_error&) {
    // no IPv6 loopback here
  }
  const int closed = test::closed_port();
  auto refused = http_get(fmt::format("http://127.0.0.1:{}/", closed));
  EXPECT_EQ(refused.error(), fmt::format("HTTP request failed: connect 127.0.0.1:{}: Connection refused", closed));
}

// A served page on which the HTML parser fails one of its own checks (it
// ended the process) is an error result of its tool; the next page reads.
TEST_F(Web_requests, APageThatFailsTheParsersCheckIsAnErrorResult) {
  // The expected texts carry the parser's own expression, source file and line number, so a parser
  // build with other line numbers needs them updated here.
  const std::pair<const char*, const char*> pages[] = {
      {"<table><math></></math><select><mo><select></table>", "node (src/parser.c:714)"},
      {"<table><math></></math><td><mo><select></table>",
       "has_an_element_in_table_scope(parser, GUMBO_TAG_TH) (src/parser.c:1538)"},
  };
  for (const auto& [page, check] : pages) {
    test::Raw_peer peer{fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}",
                                    std::string_view(page).size(), page)};
    const std::string url = fmt::format("http://127.0.0.1:{}/page", peer.port());
    const std::string error = std::string("HTML parser failed its check: ") + check;
    EXPECT_EQ(outcome(read_webpage(http_get, json(R"({"url":")" + url + R"("})"))),
              "ERROR External_failure: " + error + " | " + error);
  }
  // The Content-Length of 18 is 16 for the title element and 2 for "ok"; it must follow any change
  // to the body.
  test::Raw_peer next{"HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n<title>N</title>ok"};
  EXPECT_EQ(outcome(read_webpage(http_get, json(fmt::format(R"({{"url":"http://127.0.0.1:{}/"}})", next.port())))),
            fmt::format(R"({{"url":"http://127.0.0.1:{}/","title":"N","text":"N ok","text_length":4,"truncated":false}})",
                        next.port()));
}

TEST_F(Web_requests, HttpsIsVerified) {
  test::Test_certs certs;
  // The two servers differ in the certificate they are started with, not in what they serve. Both
  // are tried with ca.pem as the trusted file, so the certificate decides the outcome.
  auto fake = certs.server("self", R"({"default": {"body": "<title>S</title>", "content_type": "text/html"}})");
  ::setenv("SSL_CERT_FILE", certs.file("ca.pem").c_str(), 1);
  const std::string url = fmt::format("https://localhost:{}/page", fake->port());
  auto refused = fetch_url(http_get, json(R"({"url":")" + url + R"("})"));
  EXPECT_TRUE(outcome(refused).starts_with(
      "ERROR External_failure: HTTP request failed: TLS handshake with localhost failed: "))
      << outcome(refused);
  // The handshake fails before any HTTP is sent, so the server must not have seen a request.
  EXPECT_EQ(fake->request_count(), 0);

  auto trusted = certs.server("server", R"({"default": {"body": "<title>S</title>", "content_type": "text/html"}})");
  const std::string good = fmt::format("https://localhost:{}/page", trusted->port());
  EXPECT_EQ(outcome(read_webpage(http_get, json(R"({"url":")" + good + R"("})"))),
            R"({"url":")" + good + R"(","title":"S","text":"S","text_length":1,"truncated":false})");
  EXPECT_EQ(trusted->server_name(1), "localhost");
  EXPECT_TRUE(trusted->request(1).starts_with("GET /page HTTP/1.1\r\nHost: localhost\r\nuser-agent: V-E-Y/0.1 (native agent runtime)\r\n"));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace vey::Builtin_tools
