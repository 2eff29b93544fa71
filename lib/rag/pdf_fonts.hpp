// Character codes of PDF fonts to Unicode: ToUnicode CMaps, the simple
// encodings (Standard, WinAnsi, MacRoman, with Differences) and composite
// fonts. Works on bytes and names the PDF reader hands over; knows nothing of
// the reader itself.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vey::Pdf_fonts {

// A ToUnicode CMap: code space ranges and the codes it maps, indexed once so
// that finding a code's length or its text takes constant or logarithmic time.
class to_unicode_map {
 public:
  // Distinct code space ranges of three or four bytes a map may hold; real
  // maps have a handful.
  static constexpr std::size_t max_wide_ranges = 256;

  // Reads the begincodespacerange, beginbfchar and beginbfrange sections of
  // the CMap text (other sections are skipped). Fails on a malformed section
  // and on more than `max_wide_ranges` code space ranges of three or four
  // bytes. Memory: a small multiple of the text.
  static std::expected<to_unicode_map, std::string> parse(std::string_view cmap);

  // The length in bytes of the code that starts `bytes` by the code space
  // ranges: the shortest length at which some range holds the code, every
  // byte within the range's bounds for that byte; absent when none does.
  std::optional<std::size_t> code_length(std::string_view bytes) const;
  // Appends the UTF-8 text of a code (its bytes) and answers true; false when
  // the code is unmapped. A bfchar entry wins over the ranges (the last entry
  // for a code wins); among ranges, the first in the text that maps the code.
  bool append(std::string& out, std::string_view code) const;
  // The UTF-8 text of a code; absent when unmapped.
  std::optional<std::string> lookup(std::string_view code) const;

 private:
  // A destination: UTF-16 units in `units_`.
  struct text_ref {
    std::uint32_t offset, length;
  };
  struct bf_range {
    std::uint32_t low;
    std::uint32_t first;  // its destinations in `texts_`
    bool array;           // one destination per code; else the first, incremented
  };
  // Codes [low, high] of one length mapped by `ranges_[range]`.
  struct segment {
    std::uint32_t low, high, range;
  };
  struct code_space {
    std::bitset<256> one;                       // 1-byte codes
    std::vector<std::uint64_t> two;             // 65536 bits; empty without 2-byte ranges
    // 3- and 4-byte codes: per position and byte value, the ranges that
    // admit that byte at that position.
    std::vector<std::bitset<max_wide_ranges>> wide[2];
    bool holds(std::string_view code) const;
  };

  void append_text(std::string& out, text_ref text, std::uint32_t increment) const;

  code_space codespace_;
  std::u16string units_;
  std::vector<text_ref> texts_;
  std::vector<std::pair<std::uint64_t, text_ref>> chars_;  // by key (length << 32 | code), one per key
  std::vector<bf_range> ranges_;                           // in the order of the text
  std::vector<segment> segments_[4];                       // by code length - 1, sorted, disjoint
};

enum class base_encoding { Standard, WinAnsi, MacRoman };

// What the text extractor of one font is built from.
struct font_description {
  bool composite = false;                                // Type0
  std::shared_ptr<const to_unicode_map> to_unicode;      // may be shared by many fonts
  base_encoding base = base_encoding::Standard;          // simple fonts
  std::vector<std::pair<int, std::string>> differences;  // code -> glyph name, simple fonts
};

// Decodes shown strings of one font to UTF-8.
class text_extractor {
 public:
  // Fails for a composite font that has no ToUnicode map (its codes name
  // glyphs, not characters).
  static std::expected<text_extractor, std::string> make(const font_description& font);

  // Appends the UTF-8 text of a shown string to `out`; codes without a
  // character add nothing. Stops, answering false, as soon as `out` holds
  // more than `max_size` bytes.
  bool decode(std::string& out, std::string_view bytes, std::size_t max_size) const;

 private:
  bool composite_ = false;
  std::shared_ptr<const to_unicode_map> to_unicode_;
  std::vector<char32_t> simple_;  // 256 entries for simple fonts; 0 = none
};

// The character of a glyph name ("A", "eacute", "uni20AC", "u1F600", ...);
// absent for a name it does not know.
std::optional<char32_t> glyph_character(std::string_view name);

// Appends the UTF-8 form of a code point (U+FFFD for a surrogate or one past
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

}  // namespace vey::Pdf_fonts
