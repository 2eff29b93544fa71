// What the web tools read from HTML pages (internal to lib/tools).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vey::Builtin_tools::Web_html {

struct page {
  std::string title;  // the first title element's single text, else ""
  std::string text;   // every text node, trimmed, empty ones dropped, joined with blanks
};
// The page without its script, style and noscript elements; an error text
// when the markup cannot be parsed (too deeply nested).
std::expected<page, std::string> page_of(std::string_view html);

struct search_result {
  std::string title;
  std::string url;
  std::string snippet;
};
// The "a.result-link" links paired in order with the "td.result-snippet"
// cells, as many as the shorter list has.
std::expected<std::vector<search_result>, std::string> search_results_of(std::string_view html);

}  // namespace vey::Builtin_tools::Web_html
