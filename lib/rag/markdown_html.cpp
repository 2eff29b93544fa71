#include "rag/markdown_html.hpp"

#include <md4c-html.h>

#include <algorithm>
#include <climits>

#include "rag/document.hpp"

namespace vey::Markdown_html {

namespace {

const std::string kTooLarge =
    "HTML rendered from the Markdown larger than " + std::to_string(Document::max_decoded_bytes) + " bytes";

// The most bytes of link targets and titles the converter may have to read
// for uses of references (about a second's work).
constexpr std::size_t kMaxReferenceBytes = std::size_t{1} << 30;
const std::string kTooManyReferences =
    "Markdown link references could repeat more than " + std::to_string(kMaxReferenceBytes) + " bytes";

// The offset just past the first line at or after `from` that holds nothing
// but blanks, or the end of the text.
std::size_t next_blank_line(std::string_view text, std::size_t from) {
  std::size_t line = text.find('\n', from);
  while (line != std::string_view::npos) {
    std::size_t next = line + 1;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r')) ++next;
    if (next >= text.size()) return text.size();
    if (text[next] == '\n') return next + 1;
    line = text.find('\n', next);
  }
  return text.size();
}

// The HTML written so far; once it would pass the limit nothing more is kept.
//
// The converter writes a link as `<a href="`, its target escaped in pieces,
// then `" title="` and the escaped title, then `">`; an image as `<img src="`,
// the target, `" alt="`, its text, the title, `">`. Targets and titles hold no
// text, and a reference's are written again at every use, so they are left
// out: the pieces after such an opening are held until its end shows them to
// be the converter's value. A piece with a quote, an angle bracket or a line
// feed (raw HTML that only looked like the opening: the converter escapes
// those in values) gives back what was held.
struct output {
  std::string html;
  bool too_large = false;
  bool in_value = false;  // after an opening of a target or title
  std::string held;       // the pieces since
};

void write(output& out, std::string_view piece) {
  if (out.too_large || out.html.size() + piece.size() > Document::max_decoded_bytes) {
    out.too_large = true;
    return;
  }
  out.html.append(piece);
}

bool opens_value(std::string_view piece) {
  return piece == "<a href=\"" || piece == "<img src=\"" || piece == "\" title=\"";
}

void append(const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& out = *static_cast<output*>(user);
  std::string_view piece(text, size);
  if (out.in_value && (piece == "\">" || piece == "\" alt=\"" || piece == "\" title=\"")) {
    out.held.clear();
  } else if (out.in_value && piece.find_first_of("\"<>\n") == std::string_view::npos) {
    if (out.held.size() + size > Document::max_decoded_bytes) out.too_large = true;
    if (!out.too_large) out.held.append(piece);
    return;
  } else if (out.in_value) {
    write(out, out.held);
    out.held.clear();
  }
  write(out, piece);
  out.in_value = opens_value(piece);
}

// The converter writes a link's target and title at every use of its
// reference, and reads them through at each: a short text can ask for
// gigabytes and minutes. An upper bound, read off the text before it is
// converted: every use has a "]", and a definition's target and title lie
// between its "]:" and the next blank line.
bool references_fit(std::string_view markdown) {
  std::size_t uses = 0;
  for (char c : markdown) uses += c == ']';
  std::size_t longest = 0;
  std::size_t blank = 0;  // the end of the first blank line at or after the definition, or the end
  for (std::size_t at = markdown.find("]:"); at != std::string_view::npos; at = markdown.find("]:", at + 2)) {
    if (blank <= at) blank = next_blank_line(markdown, at);
    longest = std::max(longest, blank - at);
  }
  return longest == 0 || uses <= kMaxReferenceBytes / longest;
}

}  // namespace

std::expected<std::string, std::string> render(std::string_view markdown) {
  if (markdown.size() > static_cast<std::size_t>(UINT_MAX)) return std::unexpected(std::string("text too long"));
  if (!references_fit(markdown)) return std::unexpected(kTooManyReferences);
  output out;
  out.html.reserve(markdown.size() + markdown.size() / 4);
  // The callback only appends to a string; a failed allocation there ends the
  // process as it would anywhere in the converter.
  if (md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &append, &out, 0, 0) != 0)
    return std::unexpected(std::string("Markdown rendering failed"));
  if (out.too_large) return std::unexpected(kTooLarge);
  return std::move(out.html);
}

}  // namespace vey::Markdown_html
