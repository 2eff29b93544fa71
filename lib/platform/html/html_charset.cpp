// The page's encoding and its conversion to UTF-8 (the parser reads UTF-8
// only).
#include <iconv.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/html/html.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace vey::Html {

namespace {

// The labels of the encodings HTML knows, each group under the name the
// converter knows its encoding by. A label names its own converter where the
// converter knows it (as pages were converted before), else its group's; in a
// group read as a superset, every label names the group's converter, since
// the C library's encodings of some of its labels (GB2312, EUC-KR) lack
// characters pages labelled so hold. UTF-8 (kUtf8), UTF-16 (kRefused) and
// x-user-defined, which the C library does not know, are left out.
struct encoding_labels {
  std::string_view name;
  std::initializer_list<std::string_view> labels;
  bool superset = false;
};
const encoding_labels kEncodings[] = {
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
                    "l2", "latin2"}},
    {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
                    "l3", "latin3"}},
    {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
                    "l4", "latin4"}},
    {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
                    "iso_8859-5:1988"}},
    {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
                    "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
                    "iso_8859-6:1987"}},
    {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
                    "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
                    "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"MACINTOSH", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"MAC-CYRILLIC", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"WINDOWS-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {"WINDOWS-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"WINDOWS-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"WINDOWS-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"WINDOWS-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
                      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {"WINDOWS-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"WINDOWS-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"WINDOWS-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"WINDOWS-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"GB18030",
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk", "gb18030"},
     true},
    {"BIG5-HKSCS", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"SHIFT_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {"CP949",
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"},
     true},
    // Read as their own encodings, as before, not as the replacement that
    // browsers make of them.
    {"ISO-2022-KR", {"csiso2022kr", "iso-2022-kr"}},
    {"ISO-2022-CN", {"iso-2022-cn"}},
    {"ISO-2022-CN-EXT", {"iso-2022-cn-ext"}},
};

// Labels read as windows-1252, as browsers read them; ASCII and Latin-1 too.
constexpr std::string_view kWindows1252[] = {"ansi_x3.4-1968", "ascii",    "cp1252",        "cp819",   "csisolatin1",
                                             "ibm819",         "iso-8859-1", "iso-ir-100",  "iso8859-1", "iso88591",
                                             "iso_8859-1",     "iso_8859-1:1987", "l1",     "latin1",  "us-ascii",
                                             "windows-1252",   "x-cp1252"};
// Labels of UTF-8, which leave the page as it is.
constexpr std::string_view kUtf8[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
                                      "x-unicode20utf8"};
// Beginnings of the labels never taken from a page's own bytes: UTF-7, whose
// "+" starts a shift; TSCII, which makes up to twelve bytes of one; UTF-16,
// UTF-32 and UCS, which a page readable as ASCII is not in; EBCDIC. Under
// other names all but TSCII fail the ASCII check too.
constexpr std::string_view kRefused[] = {"utf-7",  "utf7",     "unicode-1-1-utf-7", "csunicode11utf7", "tscii",
                                         "cstscii", "utf-16",  "utf16",             "utf-32",          "utf32",
                                         "ucs-2",  "ucs2",     "ucs-4",             "ucs4",            "csucs4",
                                         "unicode", "csunicode", "iso-10646",       "10646",           "ebcdic",
                                         "csebcdic"};

// The ASCII that markup is written in: the printable range with tab, line
// feed and carriage return.
constexpr std::string_view kAscii =
    "\t\n\r !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

struct closer {
  void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};
// A converter to UTF-8; empty when the C library does not know the encoding.
using converter = std::unique_ptr<void, closer>;

converter open_converter(const std::string& from) {
  iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  return converter(cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd);
}

// `bytes` converted to UTF-8; a byte that does not convert becomes U+FFFD.
// Absent without a converter, or when the text would pass three bytes per
// byte (and three to spare): no encoding a page may be read in makes more of
// one byte, nor does a byte that does not convert.
std::optional<std::string> convert(const converter& c, std::string_view bytes) {
  if (!c) return std::nullopt;
  auto cd = static_cast<iconv_t>(c.get());
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  const std::size_t most = 3 * bytes.size() + 3;
  std::string out;
  out.reserve(most);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0 && out.size() <= most) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* o = buffer;
  std::size_t o_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buffer, static_cast<std::size_t>(o - buffer));
  if (out.size() > most) return std::nullopt;
  return out;
}

// The converter of `name` when the C library knows it and it reads the ASCII
// of markup as itself, as a page whose declaration is read in ASCII must be.
converter ascii_converter(const std::string& name) {
  converter c = open_converter(name);
  if (!c) return c;
  auto text = convert(c, kAscii);
  if (!text || *text != kAscii) return {};
  return c;
}

enum class label_kind { unusable, utf8, convert };
struct encoding {
  label_kind kind = label_kind::unusable;
  converter from;
};

// What a declared label makes of the page. A label HTML knows names its own
// converter where the C library knows it (as pages were converted before)
// and its group is not read as a superset, else its group's: encodings that
// keep ASCII (but for the C library's Shift_JIS, which reads a backslash as
// a yen sign and a tilde as an overline, as it always has). Any other label
// names its own converter, unless refused, when that converter reads ASCII
// as ASCII.
encoding encoding_of(std::string_view label) {
  for (auto l : kUtf8)
    if (label == l) return {label_kind::utf8, {}};
  for (auto l : kWindows1252)
    if (label == l) return {label_kind::convert, open_converter("WINDOWS-1252")};
  for (const auto& e : kEncodings)
    for (auto l : e.labels)
      if (label == l) {
        converter c = e.superset ? converter() : open_converter(std::string(label));
        return {label_kind::convert, c ? std::move(c) : open_converter(std::string(e.name))};
      }
  for (auto l : kRefused)
    if (label.starts_with(l)) return {};
  if (converter c = ascii_converter(std::string(label))) return {label_kind::convert, std::move(c)};
  return {};
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// The first usable encoding that a <meta> tag declares within the first 1024
// bytes; an unusable label is passed over.
encoding meta_encoding(std::string_view bytes) {
  std::string head = Text::lower_ascii(bytes.substr(0, 1024));
  std::size_t at = 0;
  while ((at = head.find("<meta", at)) != std::string::npos) {
    std::size_t end = head.find('>', at);
    std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? head.npos : end - at);
    if (auto cs = tag.find("charset"); cs != std::string_view::npos) {
      std::size_t i = cs + 7;
      while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
      if (i < tag.size() && tag[i] == '=') {
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '"' || tag[i] == '\'')) ++i;
        std::size_t j = i;
        while (j < tag.size() && is_label_char(tag[j])) ++j;
        if (j > i)
          if (encoding e = encoding_of(tag.substr(i, j - i)); e.kind != label_kind::unusable) return e;
      }
    }
    at += 5;
  }
  return {};
}

}  // namespace

std::string to_utf8(std::string bytes) {
  std::string_view view = bytes;
  if (view.starts_with("\xEF\xBB\xBF")) return bytes.erase(0, 3);
  if (view.starts_with("\xFE\xFF"))
    return convert(open_converter("UTF-16BE"), view.substr(2)).value_or(std::move(bytes));
  if (view.starts_with("\xFF\xFE"))
    return convert(open_converter("UTF-16LE"), view.substr(2)).value_or(std::move(bytes));
  encoding e = meta_encoding(view);
  if (e.kind == label_kind::utf8) return bytes;
  if (e.kind == label_kind::convert)
    if (auto text = convert(e.from, view)) return std::move(*text);
  // No usable label: the page stays as it is when it is UTF-8, else it is
  // read as windows-1252.
  if (Utf8::is_valid(view)) return bytes;
  return convert(open_converter("WINDOWS-1252"), view).value_or(std::move(bytes));
}

}  // namespace vey::Html
