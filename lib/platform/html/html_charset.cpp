// The page's encoding and its conversion to UTF-8 (the parser reads UTF-8
// only).
#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/html/html.hpp"
#include "platform/text.hpp"

namespace vey::Html {

namespace {

std::string lower_text(std::string_view s) { return Text::lower_ascii(s); }

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// The charset a <meta> tag declares within the first 1024 bytes, lower-cased.
std::optional<std::string> meta_charset(std::string_view bytes) {
  std::string head = lower_text(bytes.substr(0, 1024));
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
        if (j > i) return std::string(tag.substr(i, j - i));
      }
    }
    at += 5;
  }
  return std::nullopt;
}

// The iconv name for a declared label; absent for UTF-8 (and for the UTF-16
// labels a <meta> tag cannot truthfully carry).
std::optional<std::string> iconv_name(const std::string& label) {
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8" || label.starts_with("utf-16"))
    return std::nullopt;
  // Pages labelled Latin-1 or ASCII are read as windows-1252, as browsers do.
  if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "ascii" || label == "us-ascii" ||
      label == "iso8859-1" || label == "iso_8859-1" || label == "cp819" || label == "ibm819")
    return "WINDOWS-1252";
  return label;
}

// `bytes` converted from `from` to UTF-8; a byte that does not convert
// becomes U+FFFD. Absent when the encoding is unknown.
std::optional<std::string> convert(std::string_view bytes, const std::string& from) {
  iconv_t cd = ::iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  char buffer[4096];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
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
  ::iconv_close(cd);
  return out;
}

}  // namespace

std::string to_utf8(std::string bytes) {
  std::string_view view = bytes;
  if (view.starts_with("\xEF\xBB\xBF")) return bytes.erase(0, 3);
  if (view.starts_with("\xFE\xFF")) return convert(view.substr(2), "UTF-16BE").value_or(std::move(bytes));
  if (view.starts_with("\xFF\xFE")) return convert(view.substr(2), "UTF-16LE").value_or(std::move(bytes));
  auto label = meta_charset(view);
  if (!label) return bytes;
  auto name = iconv_name(*label);
  if (!name) return bytes;
  return convert(view, *name).value_or(std::move(bytes));
}

}  // namespace vey::Html
