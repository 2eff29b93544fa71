/*
 * Turns the bytes of strings shown in a PDF into UTF-8 text. text_extractor::make sets up one
 * font, and decode then cuts a string into codes, asks the font's to_unicode_map for each and, for
 * simple fonts, falls back on a 256-entry table built from the base encoding and the Differences.
 * to_unicode_map::parse reads a CMap through token_stream and ends by building sorted and
 * bit-indexed tables, which the const lookup methods only read. Codes of different byte lengths
 * are kept apart throughout, and where entries overlap, their order in the text decides which one
 * counts.
 */
#include "rag/pdf_fonts.hpp"

#include "rag/pdf_content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <map>
#include <unordered_map>

namespace vey::Pdf_fonts {

namespace {

// ---------------------------------------------------------------------------
// Encodings and glyph names

constexpr const char* kAsciiNames[95] = {
    "space",     "exclam",     "quotedbl",    "numbersign", "dollar",      "percent",    "ampersand", "quotesingle",
    "parenleft", "parenright", "asterisk",    "plus",       "comma",       "hyphen",     "period",    "slash",
    "zero",      "one",        "two",         "three",      "four",        "five",       "six",       "seven",
    "eight",     "nine",       "colon",       "semicolon",  "less",        "equal",      "greater",   "question",
    "at",        "A",          "B",           "C",          "D",           "E",          "F",         "G",
    "H",         "I",          "J",           "K",          "L",           "M",          "N",         "O",
    "P",         "Q",          "R",           "S",          "T",           "U",          "V",         "W",
    "X",         "Y",          "Z",           "bracketleft", "backslash",  "bracketright", "asciicircum", "underscore",
    "grave",     "a",          "b",           "c",          "d",           "e",          "f",         "g",
    "h",         "i",          "j",           "k",          "l",           "m",          "n",         "o",
    "p",         "q",          "r",           "s",          "t",           "u",          "v",         "w",
    "x",         "y",          "z",           "braceleft",  "bar",         "braceright", "asciitilde"};

// U+00A1..U+00FF in order ("" for the soft hyphen, named below).
constexpr const char* kLatin1Names[95] = {
    "exclamdown", "cent",        "sterling",    "currency",       "yen",         "brokenbar",   "section",
    "dieresis",   "copyright",   "ordfeminine", "guillemotleft",  "logicalnot",  "",            "registered",
    "macron",     "degree",      "plusminus",   "twosuperior",    "threesuperior", "acute",     "mu",
    "paragraph",  "periodcentered", "cedilla",  "onesuperior",    "ordmasculine", "guillemotright", "onequarter",
    "onehalf",    "threequarters", "questiondown", "Agrave",      "Aacute",      "Acircumflex", "Atilde",
    "Adieresis",  "Aring",       "AE",          "Ccedilla",       "Egrave",      "Eacute",      "Ecircumflex",
    "Edieresis",  "Igrave",      "Iacute",      "Icircumflex",    "Idieresis",   "Eth",         "Ntilde",
    "Ograve",     "Oacute",      "Ocircumflex", "Otilde",         "Odieresis",   "multiply",    "Oslash",
    "Ugrave",     "Uacute",      "Ucircumflex", "Udieresis",      "Yacute",      "Thorn",       "germandbls",
    "agrave",     "aacute",      "acircumflex", "atilde",         "adieresis",   "aring",       "ae",
    "ccedilla",   "egrave",      "eacute",      "ecircumflex",    "edieresis",   "igrave",      "iacute",
    "icircumflex", "idieresis",  "eth",         "ntilde",         "ograve",      "oacute",      "ocircumflex",
    "otilde",     "odieresis",   "divide",      "oslash",         "ugrave",      "uacute",      "ucircumflex",
    "udieresis",  "yacute",      "thorn",       "ydieresis"};

struct named {
  const char* name;
  char32_t c;
};

// These characters form no consecutive run, so each name carries its own code point. "sfthyphen"
// covers U+00AD, whose slot in kLatin1Names is empty.
constexpr named kOtherNames[] = {
    {"Euro", 0x20AC},          {"quotesinglbase", 0x201A}, {"florin", 0x0192},       {"quotedblbase", 0x201E},
    {"ellipsis", 0x2026},      {"dagger", 0x2020},         {"daggerdbl", 0x2021},    {"circumflex", 0x02C6},
    {"perthousand", 0x2030},   {"Scaron", 0x0160},         {"guilsinglleft", 0x2039}, {"OE", 0x0152},
    {"Zcaron", 0x017D},        {"quoteleft", 0x2018},      {"quoteright", 0x2019},   {"quotedblleft", 0x201C},
    {"quotedblright", 0x201D}, {"bullet", 0x2022},         {"endash", 0x2013},       {"emdash", 0x2014},
    {"tilde", 0x02DC},         {"trademark", 0x2122},      {"scaron", 0x0161},       {"guilsinglright", 0x203A},
    {"oe", 0x0153},            {"zcaron", 0x017E},         {"Ydieresis", 0x0178},    {"fi", 0xFB01},
    {"fl", 0xFB02},            {"ff", 0xFB00},             {"ffi", 0xFB03},          {"ffl", 0xFB04},
    {"dotlessi", 0x0131},      {"Lslash", 0x0141},         {"lslash", 0x0142},       {"fraction", 0x2044},
    {"ring", 0x02DA},          {"hungarumlaut", 0x02DD},   {"ogonek", 0x02DB},       {"caron", 0x02C7},
    {"dotaccent", 0x02D9},     {"breve", 0x02D8},          {"minus", 0x2212},        {"nbspace", 0x00A0},
    {"sfthyphen", 0x00AD},     {"notequal", 0x2260},       {"infinity", 0x221E},     {"lessequal", 0x2264},
    {"greaterequal", 0x2265},  {"partialdiff", 0x2202},    {"summation", 0x2211},    {"product", 0x220F},
    {"pi", 0x03C0},            {"integral", 0x222B},       {"Omega", 0x03A9},        {"radical", 0x221A},
    {"approxequal", 0x2248},   {"Delta", 0x2206},          {"lozenge", 0x25CA},      {"apple", 0xF8FF},
};

// Built on the first call; a function-local static is initialised once even when several threads
// get here together. The map is never deleted, so it stays usable while other statics are
// destroyed at exit. Its string_view keys point at the string literals of the tables, which live
// as long as the program.
const std::unordered_map<std::string_view, char32_t>& glyph_names() {
  static const auto* names = [] {
    auto* m = new std::unordered_map<std::string_view, char32_t>;
    // The position gives the character: index 7, "quotesingle", becomes 0x20 + 7 = U+0027. Adding
    // or dropping a name in the middle of the array would shift all those after it.
    for (int i = 0; i < 95; ++i) m->emplace(kAsciiNames[i], static_cast<char32_t>(0x20 + i));
    for (int i = 0; i < 95; ++i)
      if (*kLatin1Names[i]) m->emplace(kLatin1Names[i], static_cast<char32_t>(0xA1 + i));
    for (const auto& n : kOtherNames) m->emplace(n.name, n.c);
    return m;
  }();
  return *names;
}

// Codes 0x80..0xFF; 0 where the encoding has no character.
constexpr std::array<char32_t, 32> kWinAnsi80 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Entry i belongs to code 0x80 + i, so the order matters: entry 32, U+2020, is the character of
// code 0xA0. No entry is 0.
constexpr std::array<char32_t, 128> kMacRoman80 = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Pairs rather than a full table: codes missing here, such as 0xA0 and 0xB0, keep the 0 that
// base_table starts with.
constexpr std::pair<unsigned char, char32_t> kStandardHigh[] = {
    {0xA1, 0x00A1}, {0xA2, 0x00A2}, {0xA3, 0x00A3}, {0xA4, 0x2044}, {0xA5, 0x00A5}, {0xA6, 0x0192}, {0xA7, 0x00A7},
    {0xA8, 0x00A4}, {0xA9, 0x0027}, {0xAA, 0x201C}, {0xAB, 0x00AB}, {0xAC, 0x2039}, {0xAD, 0x203A}, {0xAE, 0xFB01},
    {0xAF, 0xFB02}, {0xB1, 0x2013}, {0xB2, 0x2020}, {0xB3, 0x2021}, {0xB4, 0x00B7}, {0xB6, 0x00B6}, {0xB7, 0x2022},
    {0xB8, 0x201A}, {0xB9, 0x201E}, {0xBA, 0x201D}, {0xBB, 0x00BB}, {0xBC, 0x2026}, {0xBD, 0x2030}, {0xBF, 0x00BF},
    {0xC1, 0x0060}, {0xC2, 0x00B4}, {0xC3, 0x02C6}, {0xC4, 0x02DC}, {0xC5, 0x00AF}, {0xC6, 0x02D8}, {0xC7, 0x02D9},
    {0xC8, 0x00A8}, {0xCA, 0x02DA}, {0xCB, 0x00B8}, {0xCD, 0x02DD}, {0xCE, 0x02DB}, {0xCF, 0x02C7}, {0xD0, 0x2014},
    {0xE1, 0x00C6}, {0xE3, 0x00AA}, {0xE8, 0x0141}, {0xE9, 0x00D8}, {0xEA, 0x0152}, {0xEB, 0x00BA}, {0xF1, 0x00E6},
    {0xF5, 0x0131}, {0xF8, 0x0142}, {0xF9, 0x00F8}, {0xFA, 0x0153}, {0xFB, 0x00DF}};

// Gives 256 entries indexed by code, 0 meaning no character. Printable ASCII is filled in first
// and the encoding then writes over it, so the two steps cannot change places. Control codes below
// 0x20 and 0x7F stay 0 in all three encodings.
std::vector<char32_t> base_table(base_encoding base) {
  std::vector<char32_t> t(256, 0);
  for (char32_t c = 0x20; c < 0x7F; ++c) t[c] = c;
  switch (base) {
    case base_encoding::Standard:
      // Standard has the curly quotes at these two codes; the straight quote and the grave accent
      // are at 0xA9 and 0xC1 in kStandardHigh.
      t[0x27] = 0x2019;
      t[0x60] = 0x2018;
      for (auto [code, c] : kStandardHigh) t[code] = c;
      break;
    case base_encoding::WinAnsi:
      for (int i = 0; i < 32; ++i) t[0x80 + i] = kWinAnsi80[i];
      // From 0xA0 up the codes equal their Unicode code points, so only 0x80..0x9F need a table.
      for (char32_t c = 0xA0; c <= 0xFF; ++c) t[c] = c;
      break;
    case base_encoding::MacRoman:
      for (int i = 0; i < 128; ++i) t[0x80 + i] = kMacRoman80[i];
      break;
  }
  return t;
}

// ---------------------------------------------------------------------------
// CMap text

struct token {
  // Other stands for tokens whose content the parser has no use for: "<<", ">>" and parenthesised
  // strings. Numbers, operators and stray delimiters come out as Word.
  enum kind_t { Hex, Name, Word, Open_array, Close_array, Other } kind = Other;
  std::string text;  // the bytes of a hex string, the name without "/", the word
};

using Pdf_content::hex_value;
using Pdf_content::is_delimiter;
using Pdf_content::is_white;

// The tokens of a CMap text, read as they are asked for, a few ahead at
// most, each read into a slot of its own whose text keeps its memory.
class token_stream {
 public:
  // Keeps only a view, so the text must outlive the stream; tokens hold copies.
  explicit token_stream(std::string_view text) : s_(text) {}

  // The token `k` places ahead (k below kAhead); null past the end.
  const token* peek(std::size_t k = 0) {
    // Reads no further than place k. Slots still held are left alone, so a pointer from an earlier
    // peek stays good until skip() releases its token and a later read reuses the slot.
    while (count_ <= k) {
      if (!read(ring_[(first_ + count_) % kAhead])) return nullptr;
      ++count_;
    }
    return &ring_[(first_ + k) % kAhead];
  }
  bool hex_at(std::size_t k) {
    const token* t = peek(k);
    return t && t->kind == token::Hex;
  }
  bool word_at(std::string_view word) {
    const token* t = peek();
    return t && t->kind == token::Word && t->text == word;
  }
  void skip(std::size_t n = 1) {
    // Peeking before each step means that tokens not yet read are read and dropped too, and that
    // skipping past the end simply stops.
    for (; n > 0 && peek(); --n) {
      first_ = (first_ + 1) % kAhead;
      --count_;
    }
  }

 private:
  static constexpr std::size_t kAhead = 4;  // the parser looks three tokens ahead at most

  // Reads the next token into `t`; false at the end.
  bool read(token& t) {
    auto set = [&t](token::kind_t kind, std::string_view text) {
      t.kind = kind;
      t.text.assign(text);
      return true;
    };
    // White space and comments go round again without giving a token; the other branches move i_
    // forward before returning, so repeated reads reach the end. An unclosed string may leave i_
    // beyond the size, which this test also takes as the end.
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_white(c)) {
        ++i_;
      } else if (c == '%') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else if (c == '<' && i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
        // Tested before the lone "<" below, or a dictionary would be taken for a hex string
        // running to the next ">".
        i_ += 2;
        return set(token::Other, "<<");
      } else if (c == '>' && i_ + 1 < s_.size() && s_[i_ + 1] == '>') {
        i_ += 2;
        return set(token::Other, ">>");
      } else if (c == '<') {
        set(token::Hex, "");
        // Holds the first digit of a pair until the second arrives, -1 otherwise. Characters that
        // are not hex digits are passed over, and an odd last digit counts as if followed by 0:
        // <00 4> gives the bytes 0x00 and 0x40.
        int high = -1;
        for (++i_; i_ < s_.size() && s_[i_] != '>'; ++i_) {
          int v = hex_value(s_[i_]);
          if (v < 0) continue;
          if (high < 0) {
            high = v;
          } else {
            t.text += static_cast<char>(high * 16 + v);
            high = -1;
          }
        }
        if (high >= 0) t.text += static_cast<char>(high * 16);
        ++i_;
        return true;
      } else if (c == '(') {
        // Nested parentheses are counted and a backslash hides the character after it, so the
        // string ends at its own ")". Dropping the contents also keeps a word such as
        // "beginbfchar" inside a string from opening a section.
        int depth = 1;
        for (++i_; i_ < s_.size() && depth > 0; ++i_) {
          if (s_[i_] == '\\') ++i_;
          else if (s_[i_] == '(') ++depth;
          else if (s_[i_] == ')') --depth;
        }
        return set(token::Other, "()");
      } else if (c == '[' || c == ']') {
        ++i_;
        return set(c == '[' ? token::Open_array : token::Close_array, s_.substr(i_ - 1, 1));
      } else {
        bool name = c == '/';
        std::size_t start = name ? ++i_ : i_;
        while (i_ < s_.size() && !is_white(s_[i_]) && !is_delimiter(s_[i_])) ++i_;
        // Without this step the same character would give an empty word on each read, and the
        // parse would never end.
        if (i_ == start && !name) ++i_;  // a stray delimiter such as ')' or '{'
        return set(name ? token::Name : token::Word, s_.substr(start, i_ - start));
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  token ring_[kAhead];
  std::size_t first_ = 0, count_ = 0;
};

// Reads the bytes as a big-endian number: 0x81 0x40 gives 0x8140. An empty code or one longer than
// 32 bits is refused, and callers rely on that for a length of 1 to 4.
std::optional<std::uint32_t> code_value(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned char b : bytes) v = v << 8 | b;
  return v;
}

// The length sits above the 32 bits of the code, which keeps <41> (0x100000041) apart from <0041>
// (0x200000041). Keys sort by length, then by code, and a key is never 0 because a code has at
// least one byte.
std::uint64_t key(std::size_t length, std::uint32_t code) { return static_cast<std::uint64_t>(length) << 32 | code; }

// Appends UTF-16 units as UTF-8, a high surrogate followed by a low one
// making one character.
void append_units(std::string& out, std::u16string_view units, std::uint32_t increment) {
  // The increment changes the last unit only, and does so before surrogates are paired. D83D DE00
  // with an increment of 1 becomes D83D DE01, that is 0x10000 + (0x3D << 10) + 0x201 = U+1F601. A
  // surrogate without its partner is passed on as it is and comes out of append_utf8 as U+FFFD.
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto unit = [&](std::size_t k) -> char32_t {
      char16_t u = units[k];
      if (k + 1 == units.size()) u = static_cast<char16_t>(u + increment);  // bfrange destinations count up
      return u;
    };
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, c);
  }
}

// The intervals of [low, high] that no earlier interval covers, found in
// logarithmic time per interval: `covered` holds the union of the intervals
// seen so far as disjoint [start, end] pairs.
template <class Gap>
void uncovered(std::map<std::uint64_t, std::uint64_t>& covered, std::uint64_t low, std::uint64_t high, Gap gap) {
  // upper_bound finds the first interval starting after `low`; the one before it may still reach
  // into the range, so the walk then starts there. For [15, 30] with [10, 20] covered, `next`
  // moves to 21, the gap [21, 30] is reported and the map ends up with [10, 30].
  auto it = covered.upper_bound(low);
  if (it != covered.begin() && std::prev(it)->second >= low) --it;
  std::uint64_t next = low, start = low, end = high;
  auto first = it;
  for (; it != covered.end() && it->first <= high; ++it) {
    if (it->first > next) gap(next, it->first - 1);
    next = std::max(next, it->second + 1);
    start = std::min(start, it->first);
    end = std::max(end, it->second);
  }
  if (next <= high) gap(next, high);
  // One interval spanning the new range and those it met replaces them, which keeps the map
  // disjoint. As the intervals met are erased, later calls do not walk them again, however much
  // the ranges overlap.
  covered.erase(first, it);
  covered.emplace(start, end);
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  // glyph_character can return such values, for instance from "uFFFFFF", and an unpaired surrogate
  // can come from append_units, so the check belongs here, before a length is chosen.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<char32_t> glyph_character(std::string_view name) {
  const auto& names = glyph_names();
  // The table comes first, so a listed name that starts with "u", such as "uacute", is not tried
  // as hex.
  if (auto it = names.find(name); it != names.end()) return it->second;
  auto hex = [](std::string_view digits) -> std::optional<char32_t> {
    char32_t v = 0;
    for (char d : digits) {
      int h = hex_value(d);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    return v;
  };
  // Four digits must follow "uni", and four to six follow a plain "u". One character that is not a
  // hex digit makes the whole name unknown. The value is not checked against the Unicode range
  // here.
  if (name.size() == 7 && name.starts_with("uni")) return hex(name.substr(3));
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') return hex(name.substr(1));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// to_unicode_map

bool to_unicode_map::code_space::holds(std::string_view code) const {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(code[k]); };
  switch (code.size()) {
    case 1:
      return one[byte(0)];
    case 2: {
      if (two.empty()) return false;
      // One bit per two-byte code: 0x81 0x40 is bit 33088, found in word 517 at bit 0.
      std::size_t bit = byte(0) * 256u + byte(1);
      return two[bit / 64] >> (bit % 64) & 1;
    }
    case 3:
    case 4: {
      const auto& table = wide[code.size() - 3];
      if (table.empty()) return false;
      // Bit r stays set while range r admits each byte seen so far. This keeps bytes allowed by
      // different ranges from adding up to a match: with <000000>..<0F0F0F> and
      // <F0F0F0>..<FFFFFF>, the code 00 F0 00 is refused.
      std::bitset<max_wide_ranges> admitted = table[byte(0)];
      for (std::size_t k = 1; k < code.size() && admitted.any(); ++k) admitted &= table[k * 256 + byte(k)];
      return admitted.any();
    }
    default:
      return false;
  }
}

// The loop over the tokens only collects entries in the order of the text; the lookup tables are
// built after it, when all entries are known. A section without its end word is reported as
// malformed, since hex_at answers false at the end of the text.
std::expected<to_unicode_map, std::string> to_unicode_map::parse(std::string_view cmap) {
  to_unicode_map m;
  token_stream tokens(cmap);
  auto malformed = [](std::string_view section) {
    return std::unexpected("malformed " + std::string(section) + " section in ToUnicode map");
  };
  // A destination's units, kept; a range's destinations are kept in
  // `texts_` too.
  auto add_units = [&m](std::string_view utf16be) {
    // Byte pairs make big-endian units, and an odd last byte makes a unit of its own, so <41>
    // gives U+0041. The result is an offset, not a pointer, because `units_` may move as it grows.
    auto offset = static_cast<std::uint32_t>(m.units_.size());
    for (std::size_t i = 0; i + 1 < utf16be.size(); i += 2)
      m.units_ += static_cast<char16_t>(static_cast<unsigned char>(utf16be[i]) << 8 |
                                        static_cast<unsigned char>(utf16be[i + 1]));
    if (utf16be.size() % 2) m.units_ += static_cast<char16_t>(static_cast<unsigned char>(utf16be.back()));
    return text_ref{offset, static_cast<std::uint32_t>(m.units_.size() - offset)};
  };
  auto add_text = [&](std::string_view utf16be) {
    m.texts_.push_back(add_units(utf16be));
    return static_cast<std::uint32_t>(m.texts_.size() - 1);
  };
  std::vector<std::pair<std::string, std::string>> spaces;  // code space ranges, low and high bytes
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // per range: its key span, empty when it maps nothing
  while (const token* t = tokens.peek()) {
    bool word = t->kind == token::Word;
    // Copied before skip(), which frees the slot for reuse. It stays empty for other kinds, so a
    // name such as /beginbfchar does not open a section.
    std::string text = word ? t->text : std::string();
    tokens.skip();
    if (text == "begincodespacerange") {
      while (!tokens.word_at("endcodespacerange")) {
        // Ensures that both ends have the same length, 1 to 4 bytes; the table building below
        // indexes them on that basis.
        if (!tokens.hex_at(0) || !tokens.hex_at(1) || tokens.peek(0)->text.size() != tokens.peek(1)->text.size() ||
            !code_value(tokens.peek(0)->text))
          return malformed("codespacerange");
        spaces.emplace_back(tokens.peek(0)->text, tokens.peek(1)->text);
        tokens.skip(2);
      }
      tokens.skip();
    } else if (text == "beginbfchar") {
      while (!tokens.word_at("endbfchar")) {
        if (!tokens.hex_at(0) || !tokens.peek(1)) return malformed("bfchar");
        auto code = code_value(tokens.peek(0)->text);
        if (!code) return malformed("bfchar");
        std::uint64_t k = key(tokens.peek(0)->text.size(), *code);
        const token& dst = *tokens.peek(1);
        if (dst.kind == token::Hex) {
          // An empty destination is kept too: the code then counts as mapped, to no text.
          m.chars_.emplace_back(k, add_units(dst.text));
        } else if (dst.kind == token::Name) {
          // A name that is unknown, or whose character does not fit one UTF-16 unit, adds no entry
          // and does not fail the parse.
          if (auto c = glyph_character(dst.text); c && *c < 0x10000) {
            char unit[2] = {static_cast<char>(*c >> 8), static_cast<char>(*c & 0xFF)};
            m.chars_.emplace_back(k, add_units({unit, 2}));
          }
        } else {
          return malformed("bfchar");
        }
        tokens.skip(2);
      }
      tokens.skip();
    } else if (text == "beginbfrange") {
      while (!tokens.word_at("endbfrange")) {
        if (!tokens.hex_at(0) || !tokens.hex_at(1) || !tokens.peek(2)) return malformed("bfrange");
        auto low = code_value(tokens.peek(0)->text);
        auto high = code_value(tokens.peek(1)->text);
        std::size_t length = tokens.peek(0)->text.size();
        if (!low || !high || length != tokens.peek(1)->text.size() || *low > *high) return malformed("bfrange");
        tokens.skip(2);
        bf_range r{*low, static_cast<std::uint32_t>(m.texts_.size()), false};
        std::uint64_t last = *high;  // the last code the range maps
        if (tokens.peek()->kind == token::Hex) {
          // An empty destination makes the range map nothing. For a low of 0, `last` wraps to the
          // largest 64-bit value, and the last + 1 below brings it back to 0.
          if (m.texts_[add_text(tokens.peek()->text)].length == 0) last = std::uint64_t{*low} - 1;
          tokens.skip();
        } else if (tokens.peek()->kind == token::Open_array) {
          r.array = true;
          std::uint64_t count = 0;
          for (tokens.skip(); tokens.hex_at(0); tokens.skip(), ++count) add_text(tokens.peek()->text);
          if (!tokens.peek() || tokens.peek()->kind != token::Close_array) return malformed("bfrange");
          tokens.skip();
          // A short array maps only as many codes as it has entries: <10> <14> with two
          // destinations ends at 0x11 and leaves 0x12..0x14 to other ranges. Surplus entries stay
          // in `texts_`, where no code reaches them.
          if (count < std::uint64_t{*high} - *low + 1) last = std::uint64_t{*low} + count - 1;
        } else {
          return malformed("bfrange");
        }
        m.ranges_.push_back(r);
        // Pushed together with the range, so both vectors share an index. The span ends one past
        // the last key; 0 can mark an empty range because a real end is above 0.
        spans.emplace_back(key(length, *low), last + 1 == *low ? 0 : key(length, 0) + last + 1);
      }
      tokens.skip();
    }
  }

  // Code space: exact tables for one and two bytes (summed from the corners
  // of the ranges, so that their number does not multiply the table's size),
  // range sets for more.
  std::ranges::sort(spaces);
  // A repeated range must not use up another of the limited slots for wide ranges.
  spaces.erase(std::unique(spaces.begin(), spaces.end()), spaces.end());
  std::vector<int> ones(257, 0), twos;
  std::size_t wide[2] = {0, 0};
  for (const auto& [low, high] : spaces) {
    auto lo = [&](std::size_t k) { return static_cast<unsigned char>(low[k]); };
    auto hi = [&](std::size_t k) { return static_cast<unsigned char>(high[k]) + 1u; };  // past the last
    bool empty = false;
    // A low byte above its high byte leaves no code in the range. Its marks would come in the
    // wrong order below and cancel those of other ranges.
    for (std::size_t k = 0; k < low.size(); ++k) empty = empty || lo(k) >= hi(k);
    if (empty) continue;
    if (low.size() == 1) {
      ++ones[lo(0)];
      --ones[hi(0)];
    } else if (low.size() == 2) {
      if (twos.empty()) twos.assign(257 * 257, 0);
      // For <8140>..<9FFC> the marks are +1 at (81, 40) and (A0, FD), and -1 at (81, FD) and (A0,
      // 40). Summed from the top left, they give 1 inside the rectangle and 0 outside. The 257th
      // row and column take the marks one past 0xFF.
      ++twos[lo(0) * 257 + lo(1)];
      --twos[lo(0) * 257 + hi(1)];
      --twos[hi(0) * 257 + lo(1)];
      ++twos[hi(0) * 257 + hi(1)];
    } else {
      std::size_t w = low.size() - 3, index = wide[w]++;
      // Lengths three and four are counted separately. The test has to precede set(index), as the
      // bitset has room for max_wide_ranges bits.
      if (index == max_wide_ranges)
        return std::unexpected(fmt::format("more than {} code space ranges of three or four bytes in ToUnicode map",
                                           max_wide_ranges));
      auto& table = m.codespace_.wide[w];
      if (table.empty()) table.resize(low.size() * 256);
      for (std::size_t k = 0; k < low.size(); ++k)
        for (unsigned b = lo(k); b < hi(k); ++b) table[k * 256 + b].set(index);
    }
  }
  // The running sum is the number of ranges that hold byte b: 20..7E adds 1 at 0x20 and takes it
  // back at 0x7F.
  for (int b = 0, sum = 0; b < 256; ++b) m.codespace_.one[b] = (sum += ones[b]) > 0;
  if (!twos.empty()) {
    m.codespace_.two.assign(65536 / 64, 0);
    for (int b = 0; b < 256; ++b)
      for (int c = 0; c < 256; ++c) {
        // Sums in place: the cells above and to the left already hold totals, and both include the
        // block up and to the left, which is therefore taken off once.
        int& cell = twos[b * 257 + c];
        if (b > 0) cell += twos[(b - 1) * 257 + c];
        if (c > 0) cell += twos[b * 257 + c - 1];
        if (b > 0 && c > 0) cell -= twos[(b - 1) * 257 + c - 1];
        if (cell > 0) m.codespace_.two[(b * 256 + c) / 64] |= std::uint64_t{1} << (c % 64);
      }
  }

  // Single codes: the last entry for a code wins.
  // Maps mostly list their codes in order already.
  if (!std::ranges::is_sorted(m.chars_, {}, &std::pair<std::uint64_t, text_ref>::first))
    std::ranges::stable_sort(m.chars_, {}, &std::pair<std::uint64_t, text_ref>::first);
  // Going backwards, unique keeps the last entry of each run and gathers the kept ones at the end
  // of the vector, where base() points to the first. Of (k1, a), (k1, b), (k2, c) only (k1, a)
  // goes. The sort must be stable, or the text's order within a code would be lost.
  auto last_of_each = std::unique(m.chars_.rbegin(), m.chars_.rend(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
  m.chars_.erase(m.chars_.begin(), last_of_each.base());

  // Ranges: each code goes to the first range that maps it.
  std::map<std::uint64_t, std::uint64_t> covered;
  // Earlier ranges have claimed their codes by the time a later one arrives, which gets only the
  // gaps. With 10..1F first and 18..2F second, the second yields the segment 20..2F.
  for (std::uint32_t i = 0; i < m.ranges_.size(); ++i) {
    auto [from, to] = spans[i];
    if (to == 0) continue;
    uncovered(covered, from, to - 1, [&](std::uint64_t low, std::uint64_t high) {
      m.segments_[(low >> 32) - 1].push_back(
          {static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high), i});
    });
  }
  // Segments were added range by range, not in code order, and the binary search in append needs
  // them sorted.
  for (auto& segments : m.segments_) std::ranges::sort(segments, {}, &segment::low);
  // A parsed map may be kept the whole load: no spare room.
  m.units_.shrink_to_fit();
  m.texts_.shrink_to_fit();
  m.chars_.shrink_to_fit();
  m.ranges_.shrink_to_fit();
  return m;
}

std::optional<std::size_t> to_unicode_map::code_length(std::string_view bytes) const {
  // With ranges <00>..<80> and <8140>..<9FFC>, a leading 41 is a code by itself, while 81 40 is
  // found at length two.
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length)
    if (codespace_.holds(bytes.substr(0, length))) return length;
  return std::nullopt;
}

void to_unicode_map::append_text(std::string& out, text_ref text, std::uint32_t increment) const {
  append_units(out, std::u16string_view(units_).substr(text.offset, text.length), increment);
}

bool to_unicode_map::append(std::string& out, std::string_view code) const {
  auto value = code_value(code);
  if (!value) return false;
  std::uint64_t k = key(code.size(), *value);
  auto c = std::ranges::lower_bound(chars_, k, {}, &std::pair<std::uint64_t, text_ref>::first);
  if (c != chars_.end() && c->first == k) {
    append_text(out, c->second, 0);
    return true;
  }
  // code_value has accepted the code, so its size is 1 to 4 and the index is valid.
  const auto& segments = segments_[code.size() - 1];
  auto s = std::ranges::upper_bound(segments, *value, {}, &segment::low);
  // The last segment starting at or below the code is the only one that can hold it. With 10..1F
  // and 30..3F, code 25 leads to the first, whose end is too low, so it is unmapped.
  if (s == segments.begin() || (--s)->high < *value) return false;
  const bf_range& r = ranges_[s->range];
  // Counted from the low of the range, not of the segment, which may start in the middle: code 21
  // in a range from 18 has offset 9.
  std::uint32_t offset = *value - r.low;
  if (r.array)
    append_text(out, texts_[r.first + offset], 0);
  else
    append_text(out, texts_[r.first], offset);
  return true;
}

std::optional<std::string> to_unicode_map::lookup(std::string_view code) const {
  std::string out;
  if (!append(out, code)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------
// text_extractor

std::expected<text_extractor, std::string> text_extractor::make(const font_description& font) {
  text_extractor x;
  x.composite_ = font.composite;
  x.to_unicode_ = font.to_unicode;
  // decode relies on this check when it uses `to_unicode_` without a test. `simple_` stays empty
  // for a composite font.
  if (font.composite) {
    if (!x.to_unicode_) return std::unexpected(std::string("composite font without a ToUnicode map"));
    return x;
  }
  x.simple_ = base_table(font.base);
  // Codes outside 0..255 are passed over. An unknown name stores 0, which removes the base
  // encoding's character, and a later entry for a code replaces an earlier one.
  for (const auto& [code, name] : font.differences)
    if (code >= 0 && code < 256) x.simple_[code] = glyph_character(name).value_or(0);
  return x;
}

bool text_extractor::decode(std::string& out, std::string_view bytes, std::size_t max_size) const {
  if (composite_) {
    // The size is tested between codes, so `out` can pass the limit by the text of one code. What
    // it held before the call counts too.
    for (std::size_t i = 0; i < bytes.size() && out.size() <= max_size;) {
      // Bytes that fit no code space range are taken two at a time, cut to what is left. The
      // length is at least 1, so the loop moves on even when the code is unmapped.
      std::size_t length = to_unicode_->code_length(bytes.substr(i)).value_or(2);
      length = std::min(length, bytes.size() - i);
      to_unicode_->append(out, bytes.substr(i, length));
      i += length;
    }
    return out.size() <= max_size;
  }
  for (std::size_t i = 0; i < bytes.size() && out.size() <= max_size; ++i) {
    // The map goes before the encoding table, which serves only codes the map lacks. A code mapped
    // to empty text counts as done and does not reach the table.
    if (to_unicode_ && to_unicode_->append(out, bytes.substr(i, 1))) continue;
    if (char32_t c = simple_[static_cast<unsigned char>(bytes[i])]) append_utf8(out, c);
  }
  return out.size() <= max_size;
}

}  // namespace vey::Pdf_fonts
