/*
 * Checks how Url::parse splits a URL into host, port, TLS flag and request target, and that a
 * refusal quotes the URL.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/url.hpp"

namespace vey {
namespace {

TEST(Url, Parse) {
  struct Case {
    std::string url;
    Url::parts want;
  };
  // User info and fragment are dropped, a missing port follows the scheme, and "?q" gains a
  // leading slash.
  const Case cases[] = {
      {"http://example.com", {"example.com", 80, false, "/"}},
      {"HTTPS://example.com/a/b?x=1#frag", {"example.com", 443, true, "/a/b?x=1"}},
      {"http://user:pw@127.0.0.1:8080/hook", {"127.0.0.1", 8080, false, "/hook"}},
      {"http://host?q", {"host", 80, false, "/?q"}},
      {"http://[::1]:9000/x", {"::1", 9000, false, "/x"}},
      {"http://[::1]", {"::1", 80, false, "/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Url::parse(c.url), c.want) << c.url;
}

TEST(Url, Refused) {
  // Ports 0 and 65536 lie just outside the range.
  for (std::string url : {"example.com/x", "ftp://host/", "http://", "http://:80/", "http://host:0/",
                          "http://host:65536/", "http://host:8a/", "http://[::1/", "http://[::1]x/"}) {
    auto got = Url::parse(url);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error(), "invalid URL: " + url);
  }
}

}  // namespace
}  // namespace vey
