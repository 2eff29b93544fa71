// Markdown rendered to HTML. The one place that talks to the Markdown
// library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vey::Markdown_html {

// The HTML of the Markdown with the converter's default dialect (raw HTML
// passed through), except that the converter's link and image targets and
// single-line titles are left empty (they hold no text). Fails with "HTML rendered from the Markdown larger than
// 104857600 bytes" when it would pass Document::max_decoded_bytes; with
// "Markdown link references could repeat more than 1073741824 bytes", before
// converting, when the uses of references ("]") times the longest text a
// definition may hold (from its "]:" to the next blank line) pass 1 GiB; and
// when the converter fails.
std::expected<std::string, std::string> render(std::string_view markdown);

}  // namespace vey::Markdown_html
