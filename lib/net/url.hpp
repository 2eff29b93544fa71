// Splitting of http and https URLs for the plain-HTTP callers (webhooks, web
// pages, the MCP HTTP transport). The model providers' base URLs follow rules
// of their own (Http_client::parse_url). Pure functions, any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vey::Url {

struct parts {
  std::string host;   // without brackets for an IPv6 literal
  int port = 80;      // the given port, else 80 (http) or 443 (https)
  bool https = false;
  std::string path;   // request target: path and query, "/" at least; never a fragment
  friend bool operator==(const parts&, const parts&) = default;
};

// Splits scheme://[userinfo@]host[:port][/path][?query][#fragment]. The
// scheme is http or https in any case; user information is dropped (it is
// never sent); a port is 1 to 65535. Fails with "invalid URL: <url>".
std::expected<parts, std::string> parse(std::string_view url);

}  // namespace vey::Url
