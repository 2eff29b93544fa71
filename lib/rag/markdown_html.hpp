// Markdown rendered to HTML. The one place that talks to the Markdown
// library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vey::Markdown_html {

// The HTML of the Markdown with the converter's default dialect (raw HTML
// passed through); fails only when the converter does.
std::expected<std::string, std::string> render(std::string_view markdown);

}  // namespace vey::Markdown_html
