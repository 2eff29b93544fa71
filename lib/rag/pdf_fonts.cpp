#include "rag/pdf_fonts.hpp"

#include <array>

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

const std::unordered_map<std::string_view, char32_t>& glyph_names() {
  static const auto* names = [] {
    auto* m = new std::unordered_map<std::string_view, char32_t>;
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

constexpr std::pair<unsigned char, char32_t> kStandardHigh[] = {
    {0xA1, 0x00A1}, {0xA2, 0x00A2}, {0xA3, 0x00A3}, {0xA4, 0x2044}, {0xA5, 0x00A5}, {0xA6, 0x0192}, {0xA7, 0x00A7},
    {0xA8, 0x00A4}, {0xA9, 0x0027}, {0xAA, 0x201C}, {0xAB, 0x00AB}, {0xAC, 0x2039}, {0xAD, 0x203A}, {0xAE, 0xFB01},
    {0xAF, 0xFB02}, {0xB1, 0x2013}, {0xB2, 0x2020}, {0xB3, 0x2021}, {0xB4, 0x00B7}, {0xB6, 0x00B6}, {0xB7, 0x2022},
    {0xB8, 0x201A}, {0xB9, 0x201E}, {0xBA, 0x201D}, {0xBB, 0x00BB}, {0xBC, 0x2026}, {0xBD, 0x2030}, {0xBF, 0x00BF},
    {0xC1, 0x0060}, {0xC2, 0x00B4}, {0xC3, 0x02C6}, {0xC4, 0x02DC}, {0xC5, 0x00AF}, {0xC6, 0x02D8}, {0xC7, 0x02D9},
    {0xC8, 0x00A8}, {0xCA, 0x02DA}, {0xCB, 0x00B8}, {0xCD, 0x02DD}, {0xCE, 0x02DB}, {0xCF, 0x02C7}, {0xD0, 0x2014},
    {0xE1, 0x00C6}, {0xE3, 0x00AA}, {0xE8, 0x0141}, {0xE9, 0x00D8}, {0xEA, 0x0152}, {0xEB, 0x00BA}, {0xF1, 0x00E6},
    {0xF5, 0x0131}, {0xF8, 0x0142}, {0xF9, 0x00F8}, {0xFA, 0x0153}, {0xFB, 0x00DF}};

std::vector<char32_t> base_table(base_encoding base) {
  std::vector<char32_t> t(256, 0);
  for (char32_t c = 0x20; c < 0x7F; ++c) t[c] = c;
  switch (base) {
    case base_encoding::Standard:
      t[0x27] = 0x2019;
      t[0x60] = 0x2018;
      for (auto [code, c] : kStandardHigh) t[code] = c;
      break;
    case base_encoding::WinAnsi:
      for (int i = 0; i < 32; ++i) t[0x80 + i] = kWinAnsi80[i];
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
  enum kind_t { Hex, Name, Word, Open_array, Close_array, Other } kind;
  std::string text;  // the bytes of a hex string, the name without "/", the word
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

std::vector<token> tokenize(std::string_view s) {
  std::vector<token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_white(c)) {
      ++i;
    } else if (c == '%') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
    } else if (c == '<' && i + 1 < s.size() && s[i + 1] == '<') {
      out.push_back({token::Other, "<<"});
      i += 2;
    } else if (c == '>' && i + 1 < s.size() && s[i + 1] == '>') {
      out.push_back({token::Other, ">>"});
      i += 2;
    } else if (c == '<') {
      std::string bytes;
      int high = -1;
      for (++i; i < s.size() && s[i] != '>'; ++i) {
        int v = hex_value(s[i]);
        if (v < 0) continue;
        if (high < 0) {
          high = v;
        } else {
          bytes += static_cast<char>(high * 16 + v);
          high = -1;
        }
      }
      if (high >= 0) bytes += static_cast<char>(high * 16);
      ++i;
      out.push_back({token::Hex, std::move(bytes)});
    } else if (c == '(') {
      int depth = 1;
      for (++i; i < s.size() && depth > 0; ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '(') ++depth;
        else if (s[i] == ')') --depth;
      }
      out.push_back({token::Other, "()"});
    } else if (c == '[' || c == ']') {
      out.push_back({c == '[' ? token::Open_array : token::Close_array, std::string(1, c)});
      ++i;
    } else {
      bool name = c == '/';
      std::size_t start = name ? ++i : i;
      while (i < s.size() && !is_white(s[i]) && !is_delimiter(s[i])) ++i;
      if (i == start && !name) ++i;  // a stray delimiter such as ')' or '{'
      out.push_back({name ? token::Name : token::Word, std::string(s.substr(start, i - start))});
    }
  }
  return out;
}

std::optional<std::uint32_t> code_value(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > 4) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned char b : bytes) v = v << 8 | b;
  return v;
}

std::u16string utf16_units(const std::string& bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
  if (bytes.size() % 2) out += static_cast<char16_t>(static_cast<unsigned char>(bytes.back()));
  return out;
}

std::string utf8_of(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

std::uint64_t key(std::size_t length, std::uint32_t code) { return static_cast<std::uint64_t>(length) << 32 | code; }

}  // namespace

void append_utf8(std::string& out, char32_t c) {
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
  if (name.size() == 7 && name.starts_with("uni")) return hex(name.substr(3));
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') return hex(name.substr(1));
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// to_unicode_map

std::expected<to_unicode_map, std::string> to_unicode_map::parse(std::string_view cmap) {
  to_unicode_map m;
  std::vector<token> tokens = tokenize(cmap);
  auto malformed = [](std::string_view section) {
    return std::unexpected("malformed " + std::string(section) + " section in ToUnicode map");
  };
  std::size_t i = 0;
  auto hex_at = [&](std::size_t at) { return at < tokens.size() && tokens[at].kind == token::Hex; };
  auto ends = [&](std::string_view word) {
    return i < tokens.size() && tokens[i].kind == token::Word && tokens[i].text == word;
  };
  while (i < tokens.size()) {
    const token& t = tokens[i++];
    if (t.kind != token::Word) continue;
    if (t.text == "begincodespacerange") {
      while (!ends("endcodespacerange")) {
        if (!hex_at(i) || !hex_at(i + 1) || tokens[i].text.size() != tokens[i + 1].text.size() ||
            !code_value(tokens[i].text))
          return malformed("codespacerange");
        m.codespace_.push_back({tokens[i].text, tokens[i + 1].text});
        i += 2;
      }
      ++i;
    } else if (t.text == "beginbfchar") {
      while (!ends("endbfchar")) {
        if (!hex_at(i) || i + 1 >= tokens.size()) return malformed("bfchar");
        auto code = code_value(tokens[i].text);
        if (!code) return malformed("bfchar");
        const token& dst = tokens[i + 1];
        if (dst.kind == token::Hex) {
          m.chars_[key(tokens[i].text.size(), *code)] = utf16_units(dst.text);
        } else if (dst.kind == token::Name) {
          if (auto c = glyph_character(dst.text); c && *c < 0x10000)
            m.chars_[key(tokens[i].text.size(), *code)] = std::u16string(1, static_cast<char16_t>(*c));
        } else {
          return malformed("bfchar");
        }
        i += 2;
      }
      ++i;
    } else if (t.text == "beginbfrange") {
      while (!ends("endbfrange")) {
        if (!hex_at(i) || !hex_at(i + 1) || i + 2 >= tokens.size()) return malformed("bfrange");
        auto low = code_value(tokens[i].text);
        auto high = code_value(tokens[i + 1].text);
        if (!low || !high || tokens[i].text.size() != tokens[i + 1].text.size() || *low > *high)
          return malformed("bfrange");
        bf_range r{*low, *high, tokens[i].text.size(), {}, {}};
        i += 2;
        if (tokens[i].kind == token::Hex) {
          r.first = utf16_units(tokens[i++].text);
        } else if (tokens[i].kind == token::Open_array) {
          for (++i; i < tokens.size() && tokens[i].kind == token::Hex; ++i) r.all.push_back(utf16_units(tokens[i].text));
          if (i >= tokens.size() || tokens[i].kind != token::Close_array) return malformed("bfrange");
          ++i;
        } else {
          return malformed("bfrange");
        }
        m.ranges_.push_back(std::move(r));
      }
      ++i;
    }
  }
  return m;
}

std::optional<std::size_t> to_unicode_map::code_length(std::string_view bytes) const {
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length)
    for (const range& r : codespace_) {
      if (r.low.size() != length) continue;
      bool inside = true;
      for (std::size_t k = 0; k < length && inside; ++k) {
        auto b = static_cast<unsigned char>(bytes[k]);
        inside = b >= static_cast<unsigned char>(r.low[k]) && b <= static_cast<unsigned char>(r.high[k]);
      }
      if (inside) return length;
    }
  return std::nullopt;
}

std::optional<std::string> to_unicode_map::lookup(std::string_view code) const {
  auto value = code_value(std::string(code));
  if (!value) return std::nullopt;
  if (auto it = chars_.find(key(code.size(), *value)); it != chars_.end()) return utf8_of(it->second);
  for (const bf_range& r : ranges_) {
    if (r.length != code.size() || *value < r.low || *value > r.high) continue;
    std::uint32_t offset = *value - r.low;
    if (r.first.empty() && r.all.empty()) continue;
    if (!r.all.empty()) {
      if (offset < r.all.size()) return utf8_of(r.all[offset]);
      continue;
    }
    std::u16string dst = r.first;
    dst.back() = static_cast<char16_t>(dst.back() + offset);
    return utf8_of(dst);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// text_extractor

std::expected<text_extractor, std::string> text_extractor::make(const font_description& font) {
  text_extractor x;
  x.composite_ = font.composite;
  if (font.to_unicode) {
    auto map = to_unicode_map::parse(*font.to_unicode);
    if (!map) return std::unexpected(map.error());
    x.to_unicode_ = std::move(*map);
  }
  if (font.composite) {
    if (!x.to_unicode_) return std::unexpected(std::string("composite font without a ToUnicode map"));
    return x;
  }
  x.simple_ = base_table(font.base);
  for (const auto& [code, name] : font.differences)
    if (code >= 0 && code < 256) x.simple_[code] = glyph_character(name).value_or(0);
  return x;
}

std::string text_extractor::decode(std::string_view bytes) const {
  std::string out;
  if (composite_) {
    for (std::size_t i = 0; i < bytes.size();) {
      std::size_t length = to_unicode_->code_length(bytes.substr(i)).value_or(2);
      length = std::min(length, bytes.size() - i);
      if (auto text = to_unicode_->lookup(bytes.substr(i, length))) out += *text;
      i += length;
    }
    return out;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (to_unicode_)
      if (auto text = to_unicode_->lookup(bytes.substr(i, 1))) {
        out += *text;
        continue;
      }
    if (char32_t c = simple_[static_cast<unsigned char>(bytes[i])]) append_utf8(out, c);
  }
  return out;
}

}  // namespace vey::Pdf_fonts
