// Markdown rendered to HTML. The one place that talks to the Markdown
// library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vey::Markdown_html {

// The HTML of the Markdown with the converter's default dialect (raw HTML
// passed through), except that the converter's link and image targets and
// single-line titles are left empty (they hold no text). Fails with "HTML
// rendered from the Markdown larger than 104857600 bytes" as soon as the HTML
// written would pass Document::max_decoded_bytes; with "Markdown links read
// more than <n> bytes of targets and titles", before converting, when the
// converter would read the targets and titles of the links it finds (a
// reference's at each use) past 64 MiB plus 4 bytes per byte of the Markdown;
// and when the converter fails.
std::expected<std::string, std::string> render(std::string_view markdown);

}  // namespace vey::Markdown_html
