// Value texts, template substitution and the dotted names of a value's leaves.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"
#include "workflow/template_texts.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

using Types::error_category;

// The text that a value takes as a plain string: null becomes empty, strings come without quotes
// or escapes, and arrays and objects become indented JSON. value_text_size must agree with it, so
// change both together.
std::string json_value_to_string(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return "";
    case Json::Kind::Bool:
      return value.as_bool() ? "true" : "false";
    case Json::Kind::Int:
      return std::to_string(value.as_int());
    case Json::Kind::Bigint:
      return value.bigint_digits();
    case Json::Kind::Float: {
      std::string text = fmt::format("{:.12g}", value.as_float());
      // Keeps a float recognizable when its text has only digits and a sign: 3.0 formats as "3"
      // and becomes "3.". Texts with a point, an exponent or letters, such as 1e+20, stay as they
      // are.
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += '.';
      return text;
    }
    case Json::Kind::String:
      return value.as_string();
    default:
      return value.write_indented();
  }
}

namespace {

// The size of the quoted, escaped text the JSON writers give a string.
std::size_t quoted_size(const std::string& s) {
  // Starts with the two quotes. A letter a, a quote, a letter b and a newline count 2 + 1 + 2 + 1
  // + 2 = 8.
  std::size_t size = 2;
  // The byte must be unsigned: as a negative signed char, a UTF-8 byte from 0x80 up would pass the
  // test for control characters and count 6 instead of 1.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      size += 2;
    else
      size += c < 0x20 ? 6 : 1;
  }
  return size;
}

// The size of a scalar or an empty container in either JSON text (a
// non-finite float as the indented text writes it).
std::size_t leaf_text_size(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return 4;
    case Json::Kind::Bool:
      return value.as_bool() ? 4 : 5;
    case Json::Kind::Int:
      return std::to_string(value.as_int()).size();
    case Json::Kind::Bigint:
      return value.bigint_digits().size();
    case Json::Kind::Float: {
      const double d = value.as_float();
      if (std::isnan(d)) return 3;
      if (std::isinf(d)) return d > 0 ? 8 : 9;
      return Json::float_text(d).size();
    }
    case Json::Kind::String:
      return quoted_size(value.as_string());
    default:
      return 2;  // [] or {}
  }
}

// The size of value.write_indented(), walked as the writer walks, or cap + 1
// as soon as it passes cap.
std::size_t indented_size(const Json& root, std::size_t cap) {
  struct frame {
    const Json* container;
    std::size_t next;
  };
  std::vector<frame> open;
  std::size_t size = 0;
  auto add = [&](std::size_t n) {
    // size never exceeds cap, so the subtraction can't wrap, whereas size + n might.
    if (n > cap - size) return false;
    size += n;
    return true;
  };
  // A scalar or empty container is counted whole. Any other container counts its opening bracket
  // and gets a frame, whose members the loop below then adds.
  auto put = [&](const Json& value) {
    if (value.size() == 0 || !(value.is_array() || value.is_object())) return add(leaf_text_size(value));
    open.push_back({&value, 0});
    return add(1);
  };
  if (!put(root)) return cap + 1;
  while (!open.empty()) {
    frame& f = open.back();
    const Json& c = *f.container;
    if (f.next == c.size()) {
      open.pop_back();
      // The frame is popped first because the closing bracket is indented one level less than the
      // members.
      if (!add(2 + 2 * open.size())) return cap + 1;  // newline, indent, bracket
      continue;
    }
    if (!add((f.next > 0 ? 1 : 0) + 1 + 2 * open.size())) return cap + 1;  // comma, newline, indent
    const Json* child;
    if (c.is_array()) {
      child = &c.as_array()[f.next];
    } else {
      const auto& member = c.as_object()[f.next];
      // The 2 stands for the colon and the space after the name.
      if (!add(quoted_size(member.first) + 2)) return cap + 1;
      child = &member.second;
    }
    ++f.next;  // before put may move the frames
    if (!put(*child)) return cap + 1;
  }
  return size;
}

// Keeps error messages short when the template is large: up to 60 bytes are shown whole, longer
// texts as a prefix with three dots.
std::string abbreviated(std::string_view text) {
  constexpr std::size_t kShown = 60;
  if (text.size() <= kShown) return std::string(text);
  return std::string(Utf8::prefix(text, kShown)) + "...";
}

error_category too_large(std::string_view template_text) {
  return error_category::Invalid_input{fmt::format("Template \"{}\" expands past the limit of {} bytes (16 MiB)",
                                                   abbreviated(template_text), max_substituted_size)};
}

error_category searched_too_long(std::string_view template_text, std::size_t limit) {
  return error_category::Invalid_input{
      fmt::format("Template \"{}\" would be searched past the limit of {} bytes for variable names holding a brace",
                  abbreviated(template_text), limit)};
}

error_category replaced_too_often(std::string_view template_text, std::size_t limit) {
  return error_category::Invalid_input{
      fmt::format("Template \"{}\" would take more than {} replacements of placeholders, past the limit",
                  abbreviated(template_text), limit)};
}

// Figures of this thread's latest substitution, read by the accessors for tests. Both entry points
// reset them first, so a call that finds no placeholder reports zeros rather than the figures of
// the call before.
thread_local std::size_t last_work = 0;
thread_local std::size_t last_built = 0;
thread_local std::size_t last_held = 0;

// Calls f on every string of `root` (a Json or a const Json), in text order.
template <class J, class F>
void for_each_string(J& root, F&& f) {
  // An explicit stack, so depth costs no recursion. Children are pushed in reverse to be popped in
  // text order. Member names are not passed to f. Since f gets the value itself, it may replace a
  // string in place, but it must not resize a container, as pending holds pointers into it.
  std::vector<J*> pending{&root};
  while (!pending.empty()) {
    J& value = *pending.back();
    pending.pop_back();
    if (value.is_string()) {
      f(value);
    } else if (value.is_array()) {
      auto& elements = value.as_array();
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) pending.push_back(&*it);
    } else if (value.is_object()) {
      auto& members = value.as_object();
      for (auto it = members.rbegin(); it != members.rend(); ++it) pending.push_back(&it->second);
    }
  }
}

bool holds_placeholder(std::string_view text) { return text.find("{{") != std::string_view::npos; }

using Template_texts::refusal;

error_category refused(const refusal& why, std::string_view template_text) {
  switch (why.passed) {
    case refusal::limit::size:
      return too_large(template_text);
    case refusal::limit::search:
      return searched_too_long(template_text, why.value);
    // Leaves the switch for the return below it, which also gives the function a value on every
    // path.
    case refusal::limit::replacements:
      break;
  }
  return replaced_too_often(template_text, why.value);
}

}  // namespace

// The size of json_value_to_string(value), or cap + 1 when it is larger. Strings and containers
// are measured without building their text; the other kinds are short enough to format.
std::size_t value_text_size(const Json& value, std::size_t cap) {
  std::size_t size;
  if (value.is_string())
    size = value.as_string().size();
  else if (value.is_array() || value.is_object())
    size = indented_size(value, cap);
  else
    size = json_value_to_string(value).size();
  return size > cap ? cap + 1 : size;
}

Result<std::string> substitute_within_for_tests(std::string_view text, const variable_list& variables,
                                                std::size_t limit, std::size_t replacements) {
  last_work = last_built = last_held = 0;
  if (!holds_placeholder(text)) return std::string(text);
  // The limit is raised to at least the template's own size, so a text that is already longer than
  // the limit isn't given a budget below its starting size.
  Template_texts::outcome done = Template_texts::substitute({text}, variables, std::max(limit, text.size()), replacements);
  last_work = done.work;
  last_built = done.built;
  last_held = done.held;
  if (done.stopped) return std::unexpected(refused(*done.stopped, text));
  return std::move(done.texts.front());
}

Result<std::string> substitute(std::string_view text, const variable_list& variables) {
  return substitute_within_for_tests(text, variables, max_substituted_size, max_replacements);
}

// Works in two walks: the first collects the strings with a placeholder, which are substituted
// together under one limit, and the second puts the results into a copy. A failure returns an
// error and no partly substituted value.
Result<Json> json_substitute(const variable_list& variables, const Json& value) {
  last_work = last_built = last_held = 0;
  std::vector<std::string_view> templates;
  std::size_t total = 0, held = 0;
  for_each_string(value, [&](const Json& s) {
    const std::string& text = s.as_string();
    total += text.size();
    if (!holds_placeholder(text)) return;
    // The views point into value, which must stay unchanged until the substitution is done; the
    // results are therefore written to a copy.
    templates.emplace_back(text);
    held += text.size();
  });
  if (templates.empty()) return value;
  // The strings without a placeholder keep their size; the others share the
  // rest of the limit.
  Template_texts::outcome done = Template_texts::substitute(
      templates, variables, held + (std::max(max_substituted_size, total) - total), max_replacements);
  last_work = done.work;
  last_built = done.built;
  last_held = done.held;
  // The refusal carries the index of the template that caused it, so the message quotes that
  // string and not the whole value.
  if (done.stopped) return std::unexpected(refused(*done.stopped, templates[done.stopped->text]));
  Json out = value;
  std::size_t next = 0;
  for_each_string(out, [&](Json& s) {
    // The copy holds the same strings in the same order, and the same test selects them, so next
    // stays in step with the templates collected above. Changing the test in only one of the walks
    // would put texts in the wrong places.
    if (holds_placeholder(std::as_const(s).as_string())) s = Json(std::move(done.texts[next++]));
  });
  return out;
}

std::size_t last_substitution_work_for_tests() { return last_work; }

std::size_t last_substitution_bytes_built_for_tests() { return last_built; }

std::size_t last_substitution_held_for_tests() { return last_held; }

// ---------------------------------------------------------------------------
// Names of leaves

namespace {

// Walks the leaves of `value` in order, growing and cutting the name as it
// goes: path.size() is the name's size, path.cut(n) cuts it back, path.dot()
// adds the separator, path.key(k) and path.index(i) a member name or an
// element index; leaf(value) answers whether to go on. The name starts as the
// name of `value` itself; `base` is the size at which it counts as empty.
template <class Path, class Leaf>
bool walk_leaves(const Json& value, Path& path, std::size_t base, Leaf&& leaf) {
  // A scalar whose name is still empty is skipped and counts as success. Empty containers have no
  // leaves and are not reported either.
  if (!value.is_array() && !value.is_object()) return path.size() == base || leaf(value);
  struct frame {
    const Json* container;
    std::size_t next;
    std::size_t size;  // of the container's name
  };
  std::vector<frame> open{{&value, 0, path.size()}};
  while (!open.empty()) {
    frame& f = open.back();
    const Json& c = *f.container;
    if (f.next == c.size()) {
      open.pop_back();
      continue;
    }
    // Advanced before the push below, which may move the frames.
    const std::size_t i = f.next++;
    // Removes what the previous sibling added. {"a":{"b":1,"c":[2,3]}} thus gives a.b, a.c.0 and
    // a.c.1 from one growing name.
    path.cut(f.size);
    // No separator goes before the first part, where the name still has the size that counts as
    // empty.
    if (f.size > base) path.dot();
    const Json* child;
    if (c.is_array()) {
      path.index(i);
      child = &c.as_array()[i];
    } else {
      path.key(c.as_object()[i].first);
      child = &c.as_object()[i].second;
    }
    if (child->is_array() || child->is_object())
      open.push_back({child, 0, path.size()});  // f is not used after this
    else if (!leaf(*child))
      return false;
  }
  return true;
}

// Counts the bytes appended to built names on this thread. It is not reset between walks, so the
// work of one walk is the difference of two readings.
thread_local std::size_t leaf_name_bytes = 0;

// A name built in a string.
struct built_name {
  // The caller's own string, changed in place; for_each_leaf passes the same string to its
  // visitor.
  std::string& text;
  std::size_t size() const { return text.size(); }
  void cut(std::size_t n) { text.resize(n); }
  void dot() {
    text += '.';
    ++leaf_name_bytes;
  }
  void key(const std::string& k) {
    text += k;
    leaf_name_bytes += k.size();
  }
  void index(std::size_t i) {
    const std::size_t before = text.size();
    fmt::format_to(std::back_inserter(text), "{}", i);
    leaf_name_bytes += text.size() - before;
  }
};

// A name of which only the size is kept.
struct counted_name {
  std::size_t length = 0;
  std::size_t size() const { return length; }
  void cut(std::size_t n) { length = n; }
  void dot() { ++length; }
  void key(const std::string& k) { length += k.size(); }
  void index(std::size_t i) { length += fmt::formatted_size("{}", i); }
};

}  // namespace

// The visitor sees one string that is rewritten for each leaf, so it must copy a name it wants to
// keep, and returning false ends the walk. Afterwards name still holds the last name built; a
// caller that needs its prefix again has to cut it back.
bool for_each_leaf(std::string& name, std::size_t base, const Json& value,
                   const std::function<bool(const std::string&, const Json&)>& visit) {
  built_name path{name};
  return walk_leaves(value, path, base, [&](const Json& leaf) { return visit(name, leaf); });
}

std::size_t leaf_name_bytes_for_tests() { return leaf_name_bytes; }

// Sums the name sizes of the leaves plus head bytes for each, without building names. For
// {"a":1,"b":{"c":2}} and head 5 that is (5 + 1) + (5 + 3) = 14. The walk stops once the sum
// passes cap, and cap + 1 is returned.
std::size_t leaf_names_size(const Json& value, std::size_t head, std::size_t cap) {
  counted_name path;
  std::size_t total = 0;
  const bool within = walk_leaves(value, path, 0, [&](const Json&) {
    total += head + path.length;
    return total <= cap;
  });
  return within ? total : cap + 1;
}

// The size of the JSON text without whitespace. Only a sum is needed, so the order of visits
// doesn't matter. {"a":[1,2]} counts 2 for the braces, 4 for the name and colon, 3 for the
// brackets and comma and 2 for the numbers, 11 in all.
std::size_t compact_size(const Json& root) {
  std::size_t size = 0;
  std::vector<const Json*> pending{&root};
  while (!pending.empty()) {
    const Json& value = *pending.back();
    pending.pop_back();
    if (value.is_array()) {
      size += 2 + (value.size() > 0 ? value.size() - 1 : 0);  // brackets, commas
      for (const Json& element : value.as_array()) pending.push_back(&element);
    } else if (value.is_object()) {
      size += 2 + (value.size() > 0 ? value.size() - 1 : 0);
      for (const auto& [key, member] : value.as_object()) {
        size += quoted_size(key) + 1;  // the name and its colon
        pending.push_back(&member);
      }
    } else {
      size += leaf_text_size(value);
    }
  }
  return size;
}

// Every leaf's name repeats the names of its containers, so the names together can outgrow the
// value. The bound grows with the output: 1000 compact bytes allow 8000 + 16777216.
std::size_t max_result_names_size(const Json& output) { return 8 * compact_size(output) + (std::size_t{16} << 20); }

// With the prefix "out", {"a":1} gives out.a, and a scalar gives one pair named out. With an empty
// prefix the names start at the first member, and a scalar gives no pair.
Types::json_pairs flatten_json(const std::string& prefix, const Json& value) {
  Types::json_pairs out;
  std::string name = prefix;
  for_each_leaf(name, 0, value, [&](const std::string& n, const Json& leaf) {
    out.emplace_back(n, leaf);
    return true;
  });
  return out;
}

}  // namespace vey::Workflow_engine
