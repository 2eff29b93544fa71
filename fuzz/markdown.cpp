// The Markdown document loader over a file of the input's bytes; the
// estimate of what link references make the converter read, held against
// what the converter hands out: for the input, and for the input with some
// control bytes widened into characters that fold, space or decode in ways of
// their own, so that labels beyond ASCII meet their case variants; and the
// count of what finding the lines of links costs it, in its own blocks; the
// charge of what the converter holds at once, held against the peak of its
// own allocations (counted through the sanitizer's allocator hooks); and the
// HTML it renders to parsed within the bounds of the HTML parser.
#include <sanitizer/allocator_interface.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/loader_input.hpp"
#include "platform/html/html.hpp"
#include "platform/html/html_nesting.hpp"
#include "rag/markdown_html.hpp"
#include "rag/markdown_loader.hpp"

namespace {

// Bytes 0x0E to 0x1F stand for these.
constexpr std::string_view kWide[] = {
    "\xC3\x9F",      // ß, folds to "ss"
    "\xE1\xBA\x9E",  // ẞ, folds to "ss"
    "\xCE\xA3",      // Σ
    "\xCF\x83",      // σ
    "\xCF\x82",      // ς, folds to σ
    "\xE2\x84\xAA",  // K (Kelvin), folds to k
    "\xC5\xBF",      // ſ, folds to s
    "\xC2\xA0",      // no-break space
    "\xE3\x80\x80",  // ideographic space
    "\xC4\xB0",      // İ, folds to i and a combining dot
    "\xEF\xAC\x80",  // ﬀ, folds to "ff"
    "\xCE\x90",      // ΐ, folds to three characters
    "\xE1\xBE\xB3",  // ᾳ, folds to two
    "\xD0\x94",      // Д
    "\xD0\xB4",      // д
    "\xC1\x81",      // an overlong "A"
    "\xC0\xA0",      // an overlong space
    "\x80",          // a lone continuation byte
};

std::string widened(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x0E && b <= 0x1F)
      out += kWide[b - 0x0E];
    else
      out += c;
  }
  return out;
}

// Inline links hand out at most their own bytes. Past the budget the
// converter never sees the text; past its fixed part the check is left out to
// keep each input quick.
void check_estimate(std::string_view text) {
  std::size_t estimate = vey::Markdown_html::reference_bytes(text) + text.size();
  if (estimate <= (std::size_t{64} << 20) && vey::Markdown_html::converter_reference_bytes_for_tests(text) > estimate)
    std::abort();
}

// The HTML it renders to either fails with its text or parses within the
// bounds of the Markdown's size.
void check_tree(std::string_view text) {
  if (auto html = vey::Markdown_html::render(text))
    if (auto doc = vey::Html::Document::parse_rendered(*html, text.size())) {
      auto cost = doc->cost();
      if (cost.peak_bytes > vey::Html::limits_for_rendered(text.size()).tree ||
          cost.depth_built > vey::Html::kMaxNesting)
        std::abort();
    }
}

// Bytes allocated and not yet freed on this thread while counting, and their
// peak.
thread_local bool counting = false;
thread_local long long live = 0;
thread_local long long peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (counting && (live += static_cast<long long>(size)) > peak) peak = live;
}

void on_free(const volatile void* p) {
  if (counting) live -= static_cast<long long>(__sanitizer_get_allocated_size(p));
}

// The converter holds no more at once than it is charged.
void check_peak(std::string_view text) {
  static const int installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
  (void)installed;
  const std::size_t charge = vey::Markdown_html::converter_peak_bytes(text);
  live = peak = 0;
  counting = true;
  vey::Markdown_html::convert_for_tests(text);
  counting = false;
  if (static_cast<std::size_t>(peak) > charge) std::abort();
}

// Small inputs pass the first count of link line steps; the count in the
// converter's blocks is run on them too, whole and stopped at once.
void check_link_line_steps(std::string_view text) {
  (void)vey::Markdown_html::link_line_steps(text, 0);
  (void)vey::Markdown_html::link_line_steps_by_blocks(text, std::size_t(-1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vey::Fuzz::Loader_input input("notes.md");
  input.load(vey::Markdown_loader::make, data, size);
  auto text = vey::Fuzz::text_of(data, size);
  check_estimate(text);
  check_link_line_steps(text);
  std::string wide = widened(text);
  if (wide != text) check_estimate(wide);
  check_peak(text);
  if (wide != text) check_peak(wide);
  check_tree(text);
  return 0;
}
