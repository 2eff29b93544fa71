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
// written would pass Document::max_decoded_bytes; with "Markdown link
// references would make the converter read more than <n> bytes of targets and
// titles", before converting, when reference_bytes passes 64 MiB plus 4 bytes
// per byte of the Markdown; and when the converter fails.
std::expected<std::string, std::string> render(std::string_view markdown);

// At least the bytes of link targets and titles the converter reads and
// writes for the Markdown, three times for each use of a reference (each
// bracketed text that could be one): for each label, its uses times the
// longest definition of it that the text could hold. A label with bytes
// beyond ASCII is taken to match every other. Inline links, read and written
// from their own text, add at most three bytes per byte of the Markdown.
// Linear in the text.
std::size_t reference_bytes(std::string_view markdown);

// The bytes of link and image targets and titles the converter reads as it
// parses the Markdown and writes the links out: what reference_bytes stands
// for, as the converter itself reports it.
std::size_t converter_reference_bytes_for_tests(std::string_view markdown);

}  // namespace vey::Markdown_html
