// HTML pages: the parser with its encoding rule, its bounds and its failed
// checks, through what the web tools take from a page (its text without
// scripts and styles, its title, its links, search results). A parse either
// fails with its text or builds a tree within the page's bounds.
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"
#include "platform/html/html.hpp"
#include "platform/html/html_nesting.hpp"
#include "tools/web_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto text = Fuzz::text_of(data, size);
  (void)Builtin_tools::Web_html::page_of(text);
  (void)Builtin_tools::Web_html::search_results_of(text);
  for (auto encoding : {Html::Encoding::Declared, Html::Encoding::Utf8}) {
    auto doc = Html::Document::parse(text, encoding);
    if (!doc) continue;
    Html::parse_cost cost = doc->cost();
    if (cost.peak_bytes > Html::limits_for(text.size()).tree || cost.depth_built > Html::kMaxNesting) std::abort();
  }
  return 0;
}
