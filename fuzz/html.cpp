// HTML pages: the parser with its encoding rule and its estimate of the tree,
// through what the web tools take from a page (its text without scripts and
// styles, its title, its links, search results). The estimate must never
// fall below what the parser builds: elements, bytes held at once, and the
// depth of the tree.
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"
#include "platform/html/html.hpp"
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
    if (cost.elements_built > cost.elements_charged || cost.peak_bytes > cost.bytes_charged ||
        cost.depth_built > cost.depth_charged)
      std::abort();
  }
  return 0;
}
