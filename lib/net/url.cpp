/*
 * Cuts an http or https URL into host, port, TLS flag and request target. The order of the cuts
 * matters: the fragment goes first, then the path or query is split off, and only what stands
 * before it is searched for user information, brackets and a port. Each failure returns one
 * message holding the whole URL.
 */
#include "net/url.hpp"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace vey::Url {

namespace {

std::optional<int> port_of(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check refuses "80x"; a
  // number too large for int sets ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

}  // namespace

std::expected<parts, std::string> parse(std::string_view url) {
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid URL: {}", url)); };
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return invalid();
  parts t;
  const std::string scheme = Text::lower_ascii(url.substr(0, colon));
  if (scheme == "https") {
    t.https = true;
    t.port = 443;
  } else if (scheme != "http") {
    return invalid();
  }
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // The last "@" counts: "u@v@h" leaves "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return invalid();
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return invalid();
  if (!port.empty()) {
    auto p = port_of(port);
    if (!p) return invalid();
    t.port = *p;
  }
  t.host = std::string(host);
  // A bare query gains a slash: "?q=1" becomes "/?q=1".
  t.path = path.empty() ? "/" : path.starts_with('?') ? "/" + std::string(path) : std::string(path);
  return t;
}

}  // namespace vey::Url
