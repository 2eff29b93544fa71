#include "rag/markdown_html.hpp"

#include <md4c-html.h>

#include <climits>

namespace vey::Markdown_html {

namespace {

void append(const MD_CHAR* text, MD_SIZE size, void* user) { static_cast<std::string*>(user)->append(text, size); }

}  // namespace

std::expected<std::string, std::string> render(std::string_view markdown) {
  if (markdown.size() > static_cast<std::size_t>(UINT_MAX)) return std::unexpected(std::string("text too long"));
  std::string html;
  html.reserve(markdown.size() + markdown.size() / 4);
  // The callback only appends to a string; a failed allocation there ends the
  // process as it would anywhere in the converter.
  if (md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &append, &html, 0, 0) != 0)
    return std::unexpected(std::string("Markdown rendering failed"));
  return html;
}

}  // namespace vey::Markdown_html
