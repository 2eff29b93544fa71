// HTML pages: the parser with its encoding rule, then what the web tools take
// from a page (its text, its links, search results).
#include "fuzz/fuzz_input.hpp"
#include "platform/html/html.hpp"
#include "tools/web_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto text = Fuzz::text_of(data, size);
  if (auto doc = Html::Document::parse(text)) (void)Html::joined_texts(doc->root(), " ");
  (void)Builtin_tools::Web_html::page_of(text);
  (void)Builtin_tools::Web_html::search_results_of(text);
  return 0;
}
