// HTML pages: the parser with its encoding rule and its nesting estimate,
// through what the web tools take from a page (its text without scripts and
// styles, its title, its links, search results).
#include "fuzz/fuzz_input.hpp"
#include "tools/web_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto text = Fuzz::text_of(data, size);
  (void)Builtin_tools::Web_html::page_of(text);
  (void)Builtin_tools::Web_html::search_results_of(text);
  return 0;
}
