#include "rag/front_matter.hpp"

#include <yaml.h>

#include <algorithm>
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

// What a block of `bytes` takes of the heap: the allocator's header, rounded
// to 16 bytes, 32 at least.
constexpr std::size_t heap_bytes(std::size_t bytes) {
  return bytes == 0 ? 0 : std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}
// The part a string, array or object value allocates: the contents' object
// and the count of the values holding it.
constexpr std::size_t kStringPart = heap_bytes(sizeof(std::string) + sizeof(std::size_t));
constexpr std::size_t kContainerPart = heap_bytes(sizeof(Json::Array) + sizeof(std::size_t));
static_assert(sizeof(Json::Array) == sizeof(Json::Object));
// What freeing an array or object inside another may take: its slot in the
// work stack that frees a value's containers, a stack that holds three
// slots for each while it doubles.
constexpr std::size_t kFreeingPart = 3 * sizeof(Json);

std::size_t scalar_bytes(const Json& value) {
  return value.is_string() ? kStringPart + text_bytes(value.as_string().size()) : 0;
}

// Lines that begin with "%" (see kMaxDirectiveLines), counted after any
// byte that may end a line, or a byte-order mark, in UTF-8 or UTF-16.
std::size_t directive_lines(std::string_view yaml) {
  std::size_t lines = 0;
  for (std::size_t i = 0; i < yaml.size(); ++i) {
    if (yaml[i] != '%') continue;
    if (i == 0) {
      ++lines;
      continue;
    }
    switch (static_cast<unsigned char>(yaml[i - 1])) {
      case '\n': case '\r': case 0x00: case 0x85: case 0xA8: case 0xA9: case 0xBF: case 0xFE: case 0xFF:
        ++lines;
        break;
      default:
        break;
    }
  }
  return lines;
}

// Room for one more element, the buffer it grows into charged first.
template <class T>
bool make_room(std::vector<T>& elements, Budget& budget) {
  if (elements.size() < elements.capacity()) return true;
  std::size_t capacity = elements.empty() ? 1 : 2 * elements.size();
  if (!budget.charge(heap_bytes(capacity * sizeof(T)))) return false;
  elements.reserve(capacity);
  return true;
}

}  // namespace

Json plain_scalar(std::string_view s) {
  if (one_of(s, {"", "~", "null", "Null", "NULL"})) return nullptr;
  if (one_of(s, {"true", "True", "TRUE"})) return true;
  if (one_of(s, {"false", "False", "FALSE"})) return false;
  if (auto d = core_number(s)) return Json(*d);
  return Json(s);  // including .inf and .nan, which JSON cannot carry
}

std::size_t text_bytes(std::size_t length) {
  return length <= std::string().capacity() ? 0 : heap_bytes(length + 1);
}

std::string past_budget(const Budget& budget) {
  return fmt::format("YAML front matter would take more than {} bytes of values", budget.limit);
}

std::expected<Json, Failure> parse(std::string_view yaml) {
  Budget unlimited;
  return parse(yaml, unlimited);
}

std::expected<Json, Failure> parse(std::string_view yaml, Budget& budget) {
  auto malformed = [](std::string reason) { return std::unexpected(Failure{std::move(reason)}); };
  auto past_limit = [&] { return std::unexpected(Failure{past_budget(budget), true}); };
  if (directive_lines(yaml) > kMaxDirectiveLines)
    return std::unexpected(Failure{
        fmt::format("YAML front matter holds more than {} lines beginning with \"%\"", kMaxDirectiveLines), true});

  parser_guard p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  std::vector<open_node> stack;
  std::optional<Json> document;
  int documents = 0;

  // Puts a finished value into the container on top, or makes it the
  // document; false when its room passes the budget.
  auto place = [&](Json value) -> bool {
    if (stack.empty()) {
      document = std::move(value);
      return true;
    }
    open_node& top = stack.back();
    if (top.value.is_array()) {
      auto& elements = top.value.as_array();
      if (!make_room(elements, budget)) return false;
      elements.push_back(std::move(value));
    } else {
      auto& members = top.value.as_object();
      if (!make_room(members, budget)) return false;
      members.emplace_back(std::move(*top.key), std::move(value));
      top.key.reset();
    }
    return true;
  };

  for (;;) {
    event_guard e;
    if (!yaml_parser_parse(&p.parser, &e.event))
      return malformed(fmt::format("{} at line {}", p.parser.problem ? p.parser.problem : "YAML error",
                                   p.parser.problem_mark.line + 1));
    // In a mapping, the next scalar or container is a key.
    bool key = !stack.empty() && stack.back().value.is_object() && !stack.back().key;
    switch (e.event.type) {
      case YAML_STREAM_END_EVENT:
        return document ? std::move(*document) : Json();
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) return malformed("more than one document");
        break;
      case YAML_ALIAS_EVENT:
        return malformed("aliases are not allowed");
      case YAML_SCALAR_EVENT: {
        const auto& s = e.event.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        if (key) {
          // A key stays text (3: x gives the key "3").
          if (!budget.charge(text_bytes(text.size()))) return past_limit();
          stack.back().key.emplace(text);
          break;
        }
        std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
        bool quoted = s.style == YAML_SINGLE_QUOTED_SCALAR_STYLE || s.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE ||
                      s.style == YAML_LITERAL_SCALAR_STYLE || s.style == YAML_FOLDED_SCALAR_STYLE;
        // Charged once built: the text it may hold is the reader's already.
        Json value = tagged_scalar(tag, text, quoted);
        if (!budget.charge(scalar_bytes(value)) || !place(std::move(value))) return past_limit();
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (static_cast<int>(stack.size()) >= kMaxDepth)
          return malformed(fmt::format("nesting deeper than {} levels", kMaxDepth));
        if (key) return malformed("mapping key is not a scalar");
        if (!budget.charge(kContainerPart + (stack.empty() ? 0 : kFreeingPart))) return past_limit();
        stack.push_back({e.event.type == YAML_SEQUENCE_START_EVENT ? Json::array() : Json::object(), std::nullopt});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Json value = std::move(stack.back().value);
        stack.pop_back();
        if (!place(std::move(value))) return past_limit();
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace vey::Front_matter
