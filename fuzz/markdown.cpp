// The Markdown document loader over a file of the input's bytes, and the
// estimate of what link references make the converter read, held against
// what the converter reports reading.
#include <cstdlib>

#include "fuzz/loader_input.hpp"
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
  return 0;
}
