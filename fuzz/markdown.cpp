// The Markdown document loader over a file of the input's bytes, the
// estimate of what link references make the converter read, held against
// what the converter reports reading, and the estimate of the HTML tree held
// against what the HTML parser builds.
#include <cstdlib>

#include "fuzz/loader_input.hpp"
#include "platform/html/html.hpp"
#include "rag/markdown_html.hpp"
#include "rag/markdown_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vey::Fuzz::Loader_input input("notes.md");
  input.load(vey::Markdown_loader::make, data, size);
  auto text = vey::Fuzz::text_of(data, size);
  // Inline links read their own bytes, three times at most.
  std::size_t estimate = vey::Markdown_html::reference_bytes(text) + 3 * text.size();
  // Past the budget the converter never sees the text.
  if (estimate <= (std::size_t{64} << 20) && vey::Markdown_html::converter_reference_bytes_for_tests(text) > estimate)
    std::abort();
  // The HTML it renders to is charged at least what the HTML parser builds.
  if (auto html = vey::Markdown_html::render(text))
    if (auto doc = vey::Html::Document::parse(*html, vey::Html::Encoding::Utf8)) {
      auto cost = doc->cost();
      if (cost.elements_built > cost.elements_charged || cost.peak_bytes > cost.bytes_charged) std::abort();
    }
  return 0;
}
