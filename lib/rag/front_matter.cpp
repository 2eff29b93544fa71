#include "rag/front_matter.hpp"

#include <yaml.h>

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>


namespace vey::Front_matter {

namespace {

struct parser_guard {
  yaml_parser_t parser;
  parser_guard() { yaml_parser_initialize(&parser); }
  ~parser_guard() { yaml_parser_delete(&parser); }
};

struct event_guard {
  yaml_event_t event;
  ~event_guard() { yaml_event_delete(&event); }
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The digits in base 8 or 16 as the nearest double (any number of them).
double radix_value(std::string_view digits, int base) {
  double v = 0;
  for (char d : digits) v = v * base + (is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
  return v;
}

std::optional<double> core_number(std::string_view s) {
  if (s.size() > 2 && s.substr(0, 2) == "0o" && all_of(s.substr(2), is_octal)) return radix_value(s.substr(2), 8);
  if (s.size() > 2 && s.substr(0, 2) == "0x" && all_of(s.substr(2), is_hex)) return radix_value(s.substr(2), 16);
  if (!is_core_float(s)) return std::nullopt;
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return d;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto x : set)
    if (s == x) return true;
  return false;
}

Json tagged_scalar(std::string_view tag, std::string_view text, bool quoted) {
  constexpr std::string_view core = "tag:yaml.org,2002:";
  if (tag.starts_with(core)) {
    std::string_view kind = tag.substr(core.size());
    if (kind == "str") return Json(text);
    if (kind == "null") return nullptr;
    Json typed = plain_scalar(text);
    if (kind == "bool" && typed.is_bool()) return typed;
    if ((kind == "int" || kind == "float") && typed.is_float()) return typed;
    return Json(text);
  }
  return quoted ? Json(text) : plain_scalar(text);
}

// A container being filled, with the key waiting for its value in a mapping.
struct open_node {
  Json value;
  std::optional<std::string> key;
};

}  // namespace

Json plain_scalar(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  if (auto d = core_number(s)) return Json(*d);
  return Json(s);  // including .inf and .nan, which JSON cannot carry
}

std::expected<Json, std::string> parse(std::string_view yaml) {
  parser_guard p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  std::vector<open_node> stack;
  std::optional<Json> document;
  int documents = 0;

  // Puts a finished value into the container on top, or makes it the document.
  auto place = [&](Json value) -> std::expected<void, std::string> {
    if (stack.empty()) {
      document = std::move(value);
      return {};
    }
    open_node& top = stack.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
    } else if (!top.key) {
      if (!value.is_string() && !value.is_null() && !value.is_bool() && !value.is_float())
        return std::unexpected(std::string("mapping key is not a scalar"));
      top.key = value.is_string() ? value.as_string() : value.is_null() ? "null" : value.dump();
    } else {
      top.value.push_back(std::move(*top.key), std::move(value));
      top.key.reset();
    }
    return {};
  };

  for (;;) {
    event_guard e;
    if (!yaml_parser_parse(&p.parser, &e.event))
      return std::unexpected(fmt::format("{} at line {}", p.parser.problem ? p.parser.problem : "YAML error",
                                         p.parser.problem_mark.line + 1));
    switch (e.event.type) {
      case YAML_STREAM_END_EVENT:
        return document ? std::move(*document) : Json();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return std::unexpected(std::string("more than one document"));
        break;
      case YAML_ALIAS_EVENT:
        return std::unexpected(std::string("aliases are not allowed"));
      case YAML_SCALAR_EVENT: {
        const auto& s = e.event.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
        bool quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE ||
                      s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
        // In a key position a scalar stays text (3: x gives the key "3").
        bool key = !stack.empty() && stack.back().value.is_object() && !stack.back().key;
        if (auto r = place(key ? Json(text) : tagged_scalar(tag, text, quoted)); !r) return std::unexpected(r.error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (static_cast<int>(stack.size()) >= kMaxDepth)
          return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxDepth));
        if (!stack.empty() && stack.back().value.is_object() && !stack.back().key)
          return std::unexpected(std::string("mapping key is not a scalar"));
        stack.push_back({e.event.type == YAML_SEQUENCE_START_EVENT ? Json::array() : Json::object(), std::nullopt});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Json value = std::move(stack.back().value);
        stack.pop_back();
        if (auto r = place(std::move(value)); !r) return std::unexpected(r.error());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vey::Front_matter
