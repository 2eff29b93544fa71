/*
 * Evaluates condition trees over named JSON variables and holds the value operations they are
 * built from. Both entry operations go through run, which gives the evaluation its own visit
 * counter, binds that counter to the current fiber and lets Evaluator walk the tree recursively.
 * Leaves come from literals or resolve_path; inner nodes combine their operands' values through
 * json_equal, compare_json_numbers, to_bool and the like. An exceeded limit or a malformed pattern
 * unwinds the walk as a private exception, which run turns into an error result. The value
 * operations keep no state, so they also work outside an evaluation, where nothing is counted.
 */
#include "workflow/expression.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/fiber.hpp"
#include "platform/regex.hpp"
#include "platform/text.hpp"

namespace vey::Expression {

using Types::error_category;
using Types::expression;

namespace {

// A limit was exceeded; caught by the entry operations.
struct Resource_limit {
  std::string text;
};
// A Matches pattern did not compile; caught by the entry operations.
struct Bad_pattern {
  std::string text;
};

// The counter of the evaluation running on this thread, and the cell used
// outside any evaluation.
Fiber_local<std::shared_ptr<std::int64_t>> current_counter_key;
// Atomic because threads outside an evaluation may reset it at the same time; an evaluation counts
// in its own cell instead.
std::atomic<std::int64_t> process_counter{0};

// Holds references only, so the limits, the variables and the counter must outlive the walk; run
// keeps them alive around the call to eval.
struct Evaluator {
  const Types::eval_limits& limits;
  const Types::json_pairs& variables;
  std::int64_t& visits;

  void check_limit(std::int64_t depth) {
    // The visit is counted before either test, so a node over both limits reports the visit limit.
    // With max_node_visits 1000 the 1000th node passes and the 1001st throws.
    if (++visits > limits.max_node_visits) throw Resource_limit{"Expression evaluator: max node visits exceeded"};
    // The root has depth 0, so max_depth 10 admits eleven levels of nodes, 0 to 10.
    if (depth > limits.max_depth) throw Resource_limit{"Expression evaluator: max depth exceeded"};
  }

  // Each node costs one visit, leaves included: Equals over a variable and a literal takes three
  // visits and reaches depth 1.
  Json eval(const expression& node, std::int64_t depth) {
    check_limit(depth);
    const std::int64_t d = depth + 1;
    // Both operands are evaluated, left then right, before they combine.
    auto pair = [&](const auto& n) { return std::pair<Json, Json>(eval(*n.left, d), eval(*n.right, d)); };
    return std::visit(
        [&](const auto& n) -> Json {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, expression::Literal>) {
            return n.value;
          } else if constexpr (std::is_same_v<N, expression::Variable>) {
            return resolve_path(variables, n.path);
          } else if constexpr (std::is_same_v<N, expression::Equals>) {
            auto [a, b] = pair(n);
            return json_equal(a, b);
          } else if constexpr (std::is_same_v<N, expression::Not_equals>) {
            auto [a, b] = pair(n);
            return !json_equal(a, b);
          } else if constexpr (std::is_same_v<N, expression::Greater_than>) {
            auto [a, b] = pair(n);
            return compare_json_numbers(a, b) > 0;
          } else if constexpr (std::is_same_v<N, expression::Less_than>) {
            auto [a, b] = pair(n);
            return compare_json_numbers(a, b) < 0;
          } else if constexpr (std::is_same_v<N, expression::And>) {
            auto [a, b] = pair(n);
            // The && joins two finished values and skips no evaluation: a limit or a bad pattern
            // in the right operand fails the whole expression even when the left one is false. Or
            // behaves the same way.
            return to_bool(a) && to_bool(b);
          } else if constexpr (std::is_same_v<N, expression::Or>) {
            auto [a, b] = pair(n);
            return to_bool(a) || to_bool(b);
          } else if constexpr (std::is_same_v<N, expression::Not>) {
            return !to_bool(eval(*n.operand, d));
          } else if constexpr (std::is_same_v<N, expression::Contains>) {
            auto [a, b] = pair(n);
            return json_contains(a, b);
          } else if constexpr (std::is_same_v<N, expression::Has_key>) {
            return json_has_key(eval(*n.operand, d), n.key);
          } else if constexpr (std::is_same_v<N, expression::Is_empty>) {
            return json_is_empty(eval(*n.operand, d));
          } else {
            // Stops the build when expression gains an alternative that has no branch above,
            // instead of treating it as Matches.
            static_assert(std::is_same_v<N, expression::Matches>);
            Json value = eval(*n.operand, d);
            // Compiled on each visit and before the value's kind is looked at, so a malformed
            // pattern is an error even when the operand is not a string. The operand comes first,
            // so an error inside it wins over the pattern's.
            auto re = Regex::compile(n.pattern);
            if (!re) throw Bad_pattern{re.error()};
            return value.is_string() && re->matches_at(value.as_string(), 0);
          }
        },
        node);
  }
};

// The one place where the two private exceptions become results; other exceptions pass through.
// The counter starts at 0 for each call, so evaluations do not use up each other's budget.
Result<Json> run(const std::optional<Types::eval_limits>& limits, const Types::json_pairs& variables,
                 const expression& e) {
  const Types::eval_limits l = limits ? *limits : default_limits();
  auto counter = std::make_shared<std::int64_t>(0);
  return current_counter_key.with_binding(counter, [&]() -> Result<Json> {
    try {
      return Evaluator{l, variables, *counter}.eval(e, 0);
    } catch (const Resource_limit& r) {
      return std::unexpected(error_category::Internal{r.text});
    } catch (const Bad_pattern& b) {
      return std::unexpected(error_category::Invalid_input{b.text});
    }
  });
}

// Underscores dropped where they stand between two digits (of any base).
std::string without_digit_underscores(std::string_view s) {
  // Looks at the neighbours in the original text, not in the output: "1_000" becomes "1000", while
  // "_1", "1_" and "1__0" keep their underscores and are later refused as numbers.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bounds tests come first so that the neighbours exist when read. The casts matter because
    // isxdigit is undefined for negative char values.
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i - 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 1])))
      continue;
    out += s[i];
  }
  return out;
}

// Lowers only the text, so the prefix must already be in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Text::lower_ascii(s[i]) != prefix[i]) return false;
  return true;
}

// The whole text as a float (decimal, hexadecimal with 0x, nan, inf), or none.
std::optional<double> float_of_string(std::string_view text) {
  std::string s = without_digit_underscores(text);
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // The sign is taken off by hand because from_chars does not accept a plus. A second sign is
  // refused here, since from_chars would otherwise read the minus in "+-5".
  if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
  auto fmt = std::chars_format::general;
  // from_chars in hex format expects no "0x", so the prefix is removed first; a bare "0x" has no
  // digits left and gives none.
  if (starts_with_ci(v, "0x")) {
    v.remove_prefix(2);
    fmt = std::chars_format::hex;
    if (v.empty()) return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, fmt);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: the rounding's infinity or zero, as a reader would.
    value = std::strtod(std::string(v).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // On success end stands just past the number that was read, so "12abc" or a trailing blank gives
  // none rather than 12.
  if (end != v.data() + v.size()) return std::nullopt;
  return negative ? -value : value;
}

// Never fails: null, booleans, containers and unreadable strings all count as 0.0. So "abc"
// compares equal to 0, and null is greater than -1.
double as_float(const Json& v) {
  if (v.is_number()) return v.number_as_double();
  if (v.is_string())
    if (auto f = float_of_string(v.as_string())) return *f;
  return 0.0;
}

// An integer segment: sign, then decimal digits or a 0x/0o/0b prefix and its
// digits; underscores ignored.
std::optional<std::int64_t> index_of_segment(std::string_view segment) {
  // Looser than without_digit_underscores: underscores vanish wherever they stand, so "_1_" reads
  // as 1.
  std::string s;
  for (char c : segment)
    if (c != '_') s += c;
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are needed for a prefix with digits. "0x1F" becomes base 16 with "1F"
  // and gives 31; a bare "0x" stays decimal and fails the end check below.
  if (v.size() > 2 && v[0] == '0') {
    const char p = Text::lower_ascii(v[1]);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) v.remove_prefix(2);
  }
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return negative ? -n : n;
}

// The result points into pairs and lives only as long as they do; null means no such name, which
// differs from a name bound to JSON null.
const Json* first_named(const Json::Object& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return &v;
  return nullptr;
}

// Members by name, repeated names in their order.
std::vector<const Json::Member*> by_name(const Json::Object& o) {
  // Pointers into o, so sorting copies no values; o must stay unchanged while they are used.
  std::vector<const Json::Member*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  // Stability keeps repeated names in their written order, so {"a":1,"a":2} and {"a":2,"a":1} stay
  // different.
  std::stable_sort(members.begin(), members.end(),
                   [](const Json::Member* x, const Json::Member* y) { return x->first < y->first; });
  return members;
}

// Equal as far as one level shows: the same kind and, for scalars, equal;
// containers of the same size (their elements not yet compared).
bool equal_on_top(const Json& a, const Json& b) {
  // Comparing kinds first keeps Int 1 apart from Float 1.0 and makes the typed accessors below fit
  // both sides.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Json::Kind::Null:
      return true;
    case Json::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Json::Kind::Int:
      return a.as_int() == b.as_int();
    case Json::Kind::Bigint:
      return a.bigint_digits() == b.bigint_digits();
    case Json::Kind::Float:
      return a.as_float() == b.as_float();
    case Json::Kind::String:
      return a.as_string() == b.as_string();
    case Json::Kind::Array:
    case Json::Kind::Object:
      return a.size() == b.size();
  }
  return false;
}

}  // namespace

Types::eval_limits default_limits() { return Types::eval_limits{.max_depth = 10, .max_node_visits = 1000}; }

Result<Json> evaluate(const std::optional<Types::eval_limits>& limits, const Types::json_pairs& variables,
                      const expression& e) {
  return run(limits, variables, e);
}

Result<bool> evaluate_to_bool(const std::optional<Types::eval_limits>& limits, const Types::json_pairs& variables,
                              const expression& e) {
  auto value = run(limits, variables, e);
  if (!value) return std::unexpected(value.error());
  return to_bool(*value);
}

// Renews only the visit budget; the depth travels as an argument of eval and is not affected.
void reset_visit() {
  if (auto counter = current_counter_key.get())
    **counter = 0;
  else
    process_counter = 0;
}

// For "items.1" with items holding [10, 20], the segments are "items" and "1"; the array is found
// at the first, the second reads as index 1, and the result is 20. "items.1.name" gives null,
// because an index has to be the last segment.
Json resolve_path(const Types::json_pairs& variables, std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    auto dot = path.find('.', start);
    // Runs at least once, so an empty path gives one empty segment, and segments[at] below is
    // always valid.
    segments.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The variable list is walked like the members of an outermost object, so one loop serves both.
  const Json::Object* pairs = &variables;
  for (std::size_t at = 0;; ++at) {
    const Json* value = first_named(*pairs, segments[at]);
    // The last segment takes the value whatever its kind; the kind matters only when more segments
    // follow.
    if (at + 1 == segments.size()) return value ? *value : Json();
    if (!value || value->is_null()) return nullptr;
    if (value->is_object()) {
      pairs = &value->as_object();
      continue;
    }
    if (value->is_array() && at + 2 == segments.size()) {
      auto n = index_of_segment(segments[at + 1]);
      const auto& items = value->as_array();
      // The sign is tested before the cast, which would turn a negative index into a huge one.
      if (n && *n >= 0 && static_cast<std::size_t>(*n) < items.size()) return items[static_cast<std::size_t>(*n)];
    }
    return nullptr;
  }
}

bool to_bool(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null:
      return false;
    case Json::Kind::Bool:
      return v.as_bool();
    case Json::Kind::Int:
      return v.as_int() != 0;
    case Json::Kind::Bigint:
      return true;
    case Json::Kind::Float:
      // NaN differs from 0.0 and so is true; -0.0 equals it and is false.
      return v.as_float() != 0.0;
    case Json::Kind::String:
      return !v.as_string().empty();
    case Json::Kind::Array:
      return !v.as_array().empty();
    case Json::Kind::Object:
      return true;
  }
  return false;
}

// Walks both values in step, depth first, and stops at the first difference. Each entry of open is
// a pair already known to match in kind, size and, for objects, member names.
bool json_equal(const Json& a, const Json& b) {
  // The containers entered and not yet compared to their end, kept here
  // rather than on the machine stack: values nest as deep as the reader
  // admits.
  struct Open {
    const Json* a;
    const Json* b;
    std::vector<const Json::Member*> members_a, members_b;  // objects: by name
    std::size_t next = 0;
  };
  std::vector<Open> open;
  auto enter = [&](const Json& x, const Json& y) {
    if (!equal_on_top(x, y)) return false;
    if (x.size() == 0) return true;
    if (x.is_array()) {
      open.push_back(Open{&x, &y, {}, {}});
    } else if (x.is_object()) {
      Open o{&x, &y, by_name(x.as_object()), by_name(y.as_object())};
      // equal_on_top has found the sizes equal, so one index serves both lists. Once the sorted
      // names agree, members can be compared by position: {"a":1,"b":2} equals {"b":2,"a":1}.
      for (std::size_t i = 0; i < o.members_a.size(); ++i)
        if (o.members_a[i]->first != o.members_b[i]->first) return false;
      open.push_back(std::move(o));
    }
    return true;
  };
  if (!enter(a, b)) return false;
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.a->size()) {
      open.pop_back();
      continue;
    }
    // Advanced before enter runs, because enter may grow open and leave top dangling; x and y
    // refer to the values themselves and stay valid.
    const std::size_t i = top.next++;
    const bool array = top.a->is_array();
    const Json& x = array ? top.a->as_array()[i] : top.members_a[i]->second;
    const Json& y = array ? top.b->as_array()[i] : top.members_b[i]->second;
    if (!enter(x, y)) return false;
  }
  return true;
}

// Both sides become doubles, so integers beyond 2^53 that differ slightly can compare as equal
// here though json_equal tells them apart.
int compare_json_numbers(const Json& a, const Json& b) {
  const double x = as_float(a);
  const double y = as_float(b);
  const bool nx = std::isnan(x), ny = std::isnan(y);
  // NaN needs its own case: both tests in the last line are false for it, which would make it
  // equal to every number.
  if (nx || ny) return nx == ny ? 0 : (nx ? -1 : 1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Array elements are matched by json_equal, so [1] does not contain 1.0. An object contains
// nothing here; its names are tested by json_has_key.
bool json_contains(const Json& a, const Json& b) {
  if (a.is_array())
    return std::any_of(a.as_array().begin(), a.as_array().end(), [&](const Json& e) { return json_equal(e, b); });
  if (a.is_string() && b.is_string()) return a.as_string().find(b.as_string()) != std::string::npos;
  return false;
}

bool json_has_key(const Json& value, std::string_view key) { return value.find(key) != nullptr; }

// Not the reverse of to_bool: 0 and false are not empty though they are false, and {} is empty
// though it is true.
bool json_is_empty(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.as_string().empty();
  if (v.is_array() || v.is_object()) return v.size() == 0;
  return false;
}

}  // namespace vey::Expression
