/*
 * Scans link text byte by byte, giving up wherever the reading is in doubt. inline_link steps over
 * the blanks after "(", lets destination_and_title find where the contents end, then requires the
 * closing ")".
 */
#include "rag/markdown_html_syntax.hpp"

namespace vey::Markdown_html::Syntax {

namespace {

bool is_control(char c) { return static_cast<unsigned char>(c) <= 31 || c == 127; }

}  // namespace

std::optional<std::size_t> destination_and_title(std::string_view text, std::size_t at, std::size_t end) {
  const std::size_t destination = at;
  int depth = 0;
  for (; at < end; ++at) {
    const char c = text[at];
    if (c == '\\' && at + 1 < end && is_punct(text[at + 1])) {
      ++at;
    } else if (c == '`' || c == '<') {
      return std::nullopt;
    } else if (is_inline_blank(c) || is_control(c)) {
      break;
    } else if (c == '(') {
      // In "a(b)c)" the depth goes to 1 and back to 0, so the last ")" ends the destination. A
      // 33rd open level gives up.
      if (++depth > 32) return std::nullopt;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    }
  }
  if (depth != 0 || at == destination) return std::nullopt;
  // A title needs white space before it.
  std::size_t title = at;
  while (title < end && is_inline_blank(text[title])) ++title;
  // Returns the end of the destination, before the blanks, when no title opens: for "(a b)" that
  // is offset 2, and inline_link then meets "b" and answers false.
  if (title == at || title >= end || (text[title] != '"' && text[title] != '\'' && text[title] != '(')) return at;
  const char close = text[title] == '(' ? ')' : text[title];
  for (++title; title < end && text[title] != close; ++title) {
    const char c = text[title];
    if (c == '\\' && title + 1 < text.size() && (is_punct(text[title + 1]) || is_line_end(text[title + 1])))
      ++title;
    else if (c == '`' || c == '<' || (close == ')' && c == '('))
      return std::nullopt;
  }
  if (title >= end) return std::nullopt;
  return title + 1;
}

bool inline_link(std::string_view text, std::size_t open, std::size_t end) {
  std::size_t at = open + 1;
  while (at < end && is_inline_blank(text[at])) ++at;
  // Accepts "()" and "( )" here, because destination_and_title refuses an empty destination.
  if (at < end && text[at] == ')') return true;
  auto after = at < end ? destination_and_title(text, at, end) : std::nullopt;
  if (!after) return false;
  at = *after;
  while (at < end && is_inline_blank(text[at])) ++at;
  return at < end && text[at] == ')';
}

}  // namespace vey::Markdown_html::Syntax
