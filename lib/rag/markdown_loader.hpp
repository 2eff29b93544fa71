#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rag/document.hpp"
#include "rag/front_matter.hpp"

namespace vey {

// One document: the text of the Markdown body (rendered to HTML, every
// trimmed text on its own line); the keys of a YAML front matter (see
// Front_matter) go into the metadata, where the four file keys replace any of
// the same names.
// "file_size" counts the bytes as read (carriage returns included).
// "text/markdown". A file larger than Document::max_decoded_bytes is refused
// before it is read; Markdown that Markdown_html::render refuses, or whose
// HTML the HTML seam refuses (nested too deep, misnested raw HTML), and front
// matter past Front_matter::file_limit of the file's size (or its directive
// lines), fail `load` with "<path>: <why>".
namespace Markdown_loader {
Document::make_result make(const Workspace::t& workspace, std::string_view path);
// CRLF becomes LF; then a text longer than 4 bytes that begins with "---\n"
// and holds "---\n" again at some offset i >= 4 (anywhere, not only at a line
// start) splits into the front matter (bytes 4..i) and the body (from i + 4).
// Otherwise no front matter and the whole (normalised) text is the body.
std::pair<std::optional<std::string>, std::string> split_frontmatter(std::string_view text);
// Sets each key of a front matter that reads as a YAML mapping; anything else
// sets nothing, silently. The values, and their entries in the table, are
// charged to `budget`; fails with Front_matter::parse's reason when the front
// matter passes a limit (the budget, or its directive lines).
std::expected<void, std::string> merge_frontmatter(Document::Metadata& metadata, std::string_view frontmatter,
                                                  Front_matter::Budget& budget);
// The Markdown rendered to HTML, its trimmed texts joined with "\n"; fails
// with Markdown_html::render's text, or the HTML seam's when it refuses the
// result.
std::expected<std::string, std::string> markdown_to_plain_text(std::string_view markdown);
}  // namespace Markdown_loader

}  // namespace vey
