// Character codes of PDF fonts to Unicode: ToUnicode CMaps, the simple
// encodings (Standard, WinAnsi, MacRoman, with Differences) and composite
// fonts. Works on bytes and names the PDF reader hands over; knows nothing of
// the reader itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vey::Pdf_fonts {

// A ToUnicode CMap: code space ranges and the codes it maps.
class to_unicode_map {
 public:
  // Reads the begincodespacerange, beginbfchar and beginbfrange sections of
  // the CMap text (other sections are skipped). Fails on a malformed section.
  static std::expected<to_unicode_map, std::string> parse(std::string_view cmap);

  // The length in bytes of the code that starts `bytes` by the code space
  // ranges; absent when no range holds it (or there are none).
  std::optional<std::size_t> code_length(std::string_view bytes) const;
  // The UTF-8 text of a code (its bytes); absent when unmapped.
  std::optional<std::string> lookup(std::string_view code) const;

 private:
  struct range {
    std::string low, high;  // code bytes, of one length
  };
  struct bf_range {
    std::uint32_t low, high;
    std::size_t length;
    std::u16string first;             // the destination of `low` (incremented form)
    std::vector<std::u16string> all;  // or one destination per code (array form)
  };
  std::vector<range> codespace_;
  std::unordered_map<std::uint64_t, std::u16string> chars_;  // key: length << 32 | code
  std::vector<bf_range> ranges_;
};

enum class base_encoding { Standard, WinAnsi, MacRoman };

// What the text extractor of one font is built from.
struct font_description {
  bool composite = false;                                // Type0
  std::optional<std::string> to_unicode;                 // the CMap stream's data
  base_encoding base = base_encoding::Standard;          // simple fonts
  std::vector<std::pair<int, std::string>> differences;  // code -> glyph name, simple fonts
};

// Decodes shown strings of one font to UTF-8.
class text_extractor {
 public:
  // Fails for a composite font that has no readable ToUnicode map (its codes
  // name glyphs, not characters) or a ToUnicode map that does not parse.
  static std::expected<text_extractor, std::string> make(const font_description& font);

  // The UTF-8 text of a shown string; codes without a character add nothing.
  std::string decode(std::string_view bytes) const;

 private:
  bool composite_ = false;
  std::optional<to_unicode_map> to_unicode_;
  std::vector<char32_t> simple_;  // 256 entries for simple fonts; 0 = none
};

// The character of a glyph name ("A", "eacute", "uni20AC", "u1F600", ...);
// absent for a name it does not know.
std::optional<char32_t> glyph_character(std::string_view name);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or one past
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace vey::Pdf_fonts
