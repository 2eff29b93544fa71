// Pieces of link syntax as the converter reads them, shared by the estimates
// of what links cost it. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vey::Markdown_html::Syntax {

// Spaces and tabs.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
// White space inside a line, as the converter reads links.
inline bool is_inline_blank(char c) { return is_blank(c) || c == '\v' || c == '\f'; }
inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }
inline bool is_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Where a link's destination and title that start at `at` end, when the
// converter surely reads them so on the line that ends at `end`: a
// destination (up to white space, a control character or a ")" that closes
// no "(" of its own), then, after white space, a title in quotes or
// parentheses closed on the line. std::nullopt for anything else, and for
// text holding "`" or "<" (a code span, raw HTML or autolink could take it).
std::optional<std::size_t> destination_and_title(std::string_view text, std::size_t at, std::size_t end);

// Whether the converter surely takes the "(" at `open`, right after a "]",
// for an inline link's destination and title: all on the line of the "("
// (which ends at `end`) as destination_and_title reads them, then a ")".
// Anything else may fall back to a reference.
bool inline_link(std::string_view text, std::size_t open, std::size_t end);

}  // namespace vey::Markdown_html::Syntax
