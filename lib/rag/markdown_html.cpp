#include "rag/markdown_html.hpp"

#include <md4c-html.h>
#include <md4c.h>

#include <climits>
#include <string>

#include "rag/document.hpp"

namespace vey::Markdown_html {

namespace {

const std::string kTooLarge =
    "HTML rendered from the Markdown larger than " + std::to_string(Document::max_decoded_bytes) + " bytes";

// What the converter may hold at once: 32 MiB plus 48 bytes per byte of the
// Markdown, as an HTML page's tree may. Its marks alone take 20 bytes each,
// and a "[" makes three.
std::size_t peak_budget(std::size_t markdown) { return (std::size_t{32} << 20) + 48 * markdown; }

std::string too_much_held(std::size_t budget) {
  return "Markdown markup would make the converter hold more than " + std::to_string(budget) + " bytes";
}

// The converter hands out a reference's target and title at each use of it
// (reading them twice and writing them once): a reference defined once with a
// long target and used many times asks for time with the product of the two.
// Past 64 MiB plus four bytes per byte of the Markdown so handed out the
// Markdown is refused: 64 MiB take the converter about a quarter of a second.
std::size_t reference_budget(std::size_t markdown) { return (std::size_t{64} << 20) + 4 * markdown; }

std::string too_many_reference_bytes(std::size_t budget) {
  return "Markdown link references would make the converter read more than " + std::to_string(budget) +
         " bytes of targets and titles";
}

// The converter's search for the line of a bracketed text grows with the lines
// of its block: a paragraph of n lines each with a link takes time with n²
// (a step is a line passed, from a third to two thirds of a nanosecond).
// Past 2^32 steps plus 64 per byte of the Markdown it is refused.
std::size_t line_step_budget(std::size_t markdown) { return (std::size_t{1} << 32) + 64 * markdown; }

std::string too_many_line_steps(std::size_t budget) {
  return "Markdown links in paragraphs of many lines would make the converter take more than " +
         std::to_string(budget) + " steps";
}

// The HTML written so far; once it would pass the limit nothing more is kept.
//
// The converter writes a link as `<a href="`, its target escaped in pieces,
// then `" title="` and the escaped title, then `">`; an image as `<img src="`,
// the target, `" alt="`, its text, the title, `">`. Targets and titles hold no
// text, and a reference's are written again at every use, so they are left
// out: the pieces after such an opening are held until its end shows them to
// be the converter's value. A piece with a quote, an angle bracket or a line
// feed (raw HTML that only looked like the opening: the converter escapes
// those in values) gives back what was held.
struct output {
  std::string html;
  bool too_large = false;
  bool in_value = false;  // after an opening of a target or title
  std::string held;       // the pieces since
};

void write(output& out, std::string_view piece) {
  if (out.too_large || out.html.size() + piece.size() > Document::max_decoded_bytes) {
    out.too_large = true;
    return;
  }
  out.html.append(piece);
}

bool opens_value(std::string_view piece) {
  return piece == "<a href=\"" || piece == "<img src=\"" || piece == "\" title=\"";
}

void append(const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& out = *static_cast<output*>(user);
  std::string_view piece(text, size);
  if (out.in_value && (piece == "\">" || piece == "\" alt=\"" || piece == "\" title=\"")) {
    out.held.clear();
  } else if (out.in_value && piece.find_first_of("\"<>\n") == std::string_view::npos) {
    if (out.held.size() + size > Document::max_decoded_bytes) out.too_large = true;
    if (!out.too_large) out.held.append(piece);
    return;
  } else if (out.in_value) {
    write(out, out.held);
    out.held.clear();
  }
  write(out, piece);
  out.in_value = opens_value(piece);
}

}  // namespace

std::expected<std::string, std::string> render(std::string_view markdown) {
  if (markdown.size() > static_cast<std::size_t>(UINT_MAX)) return std::unexpected(std::string("text too long"));
  // First: the count of link line steps may run the converter over a copy.
  if (std::size_t budget = peak_budget(markdown.size()); converter_peak_bytes(markdown) > budget)
    return std::unexpected(too_much_held(budget));
  if (std::size_t budget = reference_budget(markdown.size()); reference_bytes(markdown) > budget)
    return std::unexpected(too_many_reference_bytes(budget));
  if (std::size_t budget = line_step_budget(markdown.size()); link_line_steps(markdown, budget) > budget)
    return std::unexpected(too_many_line_steps(budget));
  output out;
  out.html.reserve(markdown.size() + markdown.size() / 4);
  // The callback only appends to a string; a failed allocation there ends the
  // process as it would anywhere in the converter.
  if (md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &append, &out, 0, 0) != 0)
    return std::unexpected(std::string("Markdown rendering failed"));
  if (out.too_large) return std::unexpected(kTooLarge);
  return std::move(out.html);
}

void convert_for_tests(std::string_view markdown) {
  md_html(markdown.data(), static_cast<MD_SIZE>(markdown.size()), [](const MD_CHAR*, MD_SIZE, void*) {}, nullptr, 0,
          0);
}

std::vector<converter_link> converter_links_for_tests(std::string_view markdown) {
  struct gather {
    static std::string of(const MD_ATTRIBUTE& a) { return a.size == 0 ? std::string() : std::string(a.text, a.size); }
    static int enter(MD_SPANTYPE type, void* detail, void* user) {
      auto& links = *static_cast<std::vector<converter_link>*>(user);
      if (type == MD_SPAN_A) {
        const auto* a = static_cast<const MD_SPAN_A_DETAIL*>(detail);
        links.push_back({of(a->href), of(a->title)});
      } else if (type == MD_SPAN_IMG) {
        const auto* img = static_cast<const MD_SPAN_IMG_DETAIL*>(detail);
        links.push_back({of(img->src), of(img->title)});
      }
      return 0;
    }
    static int leave(MD_SPANTYPE, void*, void*) { return 0; }
    static int block(MD_BLOCKTYPE, void*, void*) { return 0; }
    static int text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; }
  };
  MD_PARSER parser{0, 0, &gather::block, &gather::block, &gather::enter, &gather::leave, &gather::text, nullptr,
                   nullptr};
  std::vector<converter_link> links;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &links);
  return links;
}

std::size_t converter_reference_bytes_for_tests(std::string_view markdown) {
  std::size_t bytes = 0;
  for (const auto& link : converter_links_for_tests(markdown)) bytes += link.target.size() + link.title.size();
  return bytes;
}

}  // namespace vey::Markdown_html
