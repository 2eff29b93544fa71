#include "platform/regex.hpp"

#include <re2/re2.h>

#include <bitset>

namespace vey {
namespace {

using Byte_set = std::bitset<256>;

// Far beyond any real pattern, and small enough that the engine's internal
// walks stay within their budgets (past them it writes to standard error).
constexpr std::size_t kMaxPatternBytes = 65536;

bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes are written as \xHH (code point HH under Latin-1), so no byte of the
// pattern can carry a meaning of the target syntax by accident.
void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

std::string literal_atom(unsigned char c, bool fold) {
  if (fold && (is_lower(c) || is_upper(c))) {
    char lower = static_cast<char>(c | 0x20);
    return {'[', lower, static_cast<char>(lower - 0x20), ']'};
  }
  if (is_lower(c) || is_upper(c) || is_digit(c) || c == '_') return std::string(1, static_cast<char>(c));
  std::string out;
  append_hex_escape(out, c);
  return out;
}

std::string class_atom(Byte_set set, bool negate, bool fold) {
  if (fold) {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
      if (set[c] || set[c - 0x20]) set.set(c).set(c - 0x20);
    }
  }
  if (negate) set.flip();
  if (set.none()) return "[^\\x00-\\xff]";  // matches no byte
  std::string out = "[";
  for (unsigned c = 0; c < 256;) {
    if (!set[c]) {
      ++c;
      continue;
    }
    unsigned last = c;
    while (last + 1 < 256 && set[last + 1]) ++last;
    append_hex_escape(out, static_cast<unsigned char>(c));
    if (last > c) {
      out += '-';
      append_hex_escape(out, static_cast<unsigned char>(last));
    }
    c = last + 1;
  }
  out += ']';
  return out;
}

// Reads the class whose "[" stands just before p[i]; on success stores the
// translated class in `atom` and returns the index after its "]".
std::expected<std::size_t, std::string> parse_class(std::string_view p, std::size_t i, bool fold,
                                                    std::string& atom) {
  bool negate = i < p.size() && p[i] == '^';
  if (negate) ++i;
  const std::size_t first = i;
  Byte_set set;
  for (;;) {
    if (i >= p.size()) return std::unexpected("unclosed character class: missing ]");
    auto c = static_cast<unsigned char>(p[i]);
    if (c == ']' && i > first) break;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      auto hi = static_cast<unsigned char>(p[i + 2]);
      if (hi < c) return std::unexpected("reversed range in character class");
      for (unsigned b = c; b <= hi; ++b) set.set(b);
      i += 3;
    } else {
      set.set(c);
      ++i;
    }
  }
  atom = class_atom(set, negate, fold);
  return i + 1;
}

// One group level (or the whole pattern) being translated.
struct Frame {
  std::string done;     // finished alternatives, each followed by "|"
  std::string branch;   // finished pieces of the current alternative
  std::string piece;    // the last atom with its operators, still open to more
  bool quantified = false;

  bool branch_empty() const { return branch.empty() && piece.empty(); }
  void close_piece() {
    branch += piece;
    piece.clear();
    quantified = false;
  }
  void add_atom(std::string atom) {
    close_piece();
    piece = std::move(atom);
  }
  void add_operator(char op) {
    // Target syntax would read a second operator as lazy or possessive.
    if (quantified) piece = "(?:" + piece + ")";
    piece += op;
    quantified = true;
  }
  std::string finish() {
    close_piece();
    return done + branch;
  }
};

std::expected<std::string, std::string> translate(std::string_view p, bool fold) {
  if (p.size() > kMaxPatternBytes) return std::unexpected("regular expression too long");
  std::vector<Frame> stack(1);
  std::size_t i = 0;
  while (i < p.size()) {
    Frame& f = stack.back();
    char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) {
        f.add_atom(literal_atom('\\', fold));
        ++i;
        continue;
      }
      char d = p[i + 1];
      i += 2;
      if (d == '(') {
        f.close_piece();
        stack.emplace_back();
      } else if (d == ')') {
        if (stack.size() == 1) return std::unexpected("unmatched \\) in regular expression");
        std::string group = "(" + f.finish() + ")";
        stack.pop_back();
        stack.back().add_atom(std::move(group));
      } else if (d == '|') {
        f.close_piece();
        f.done += f.branch + "|";
        f.branch.clear();
      } else if (d == 'b') {
        f.add_atom("(?:\\b)");
      } else if (d >= '1' && d <= '9') {
        return std::unexpected("back-references are not supported in regular expressions");
      } else {
        f.add_atom(literal_atom(static_cast<unsigned char>(d), fold));
      }
    } else if (c == '*' || c == '+' || c == '?') {
      if (f.branch_empty()) {
        f.add_atom(literal_atom(static_cast<unsigned char>(c), fold));
      } else {
        f.add_operator(c);
      }
      ++i;
    } else if (c == '[') {
      std::string atom;
      auto next = parse_class(p, i + 1, fold, atom);
      if (!next) return std::unexpected(next.error());
      f.add_atom(std::move(atom));
      i = *next;
    } else {
      if (c == '^') {
        f.add_atom("(?:^)");
      } else if (c == '$') {
        f.add_atom("(?:$)");
      } else if (c == '.') {
        f.add_atom("[^\\n]");
      } else {
        f.add_atom(literal_atom(static_cast<unsigned char>(c), fold));
      }
      ++i;
    }
  }
  if (stack.size() > 1) return std::unexpected("unclosed \\( in regular expression");
  return "(?m)" + stack.back().finish();
}

// One piece of a replacement template: literal text, or a group (text empty).
struct Template_part {
  std::string text;
  int group = -1;
};

std::expected<std::vector<Template_part>, std::string> parse_template(std::string_view t, int groups) {
  std::vector<Template_part> parts(1);
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      parts.back().text += t[i];
      continue;
    }
    if (i + 1 == t.size()) return std::unexpected("replacement ends in a lone backslash");
    char d = t[++i];
    if (d == '\\') {
      parts.back().text += '\\';
    } else if (is_digit(static_cast<unsigned char>(d))) {
      int n = d - '0';
      if (n > groups)
        return std::unexpected("replacement refers to group " + std::string(1, d) +
                               " that the pattern does not have");
      parts.push_back({"", n});
      parts.emplace_back();
    } else {
      return std::unexpected("illegal backslash sequence in replacement: \\" + std::string(1, d));
    }
  }
  return parts;
}

// Empty texts may come with a null pointer, which would make an empty group
// look as if it took no part.
std::string_view non_null(std::string_view text) {
  static constexpr char kEmpty[] = "";
  return text.data() == nullptr ? std::string_view(kEmpty, 0) : text;
}

// Calls on_match for every match, left to right: the next search starts at
// the end of the previous match, one byte further when that match was empty.
template <class F>
void each_match(const Regex& re, std::string_view text, F&& on_match) {
  std::size_t start = 0;
  bool last_was_empty = false;
  for (;;) {
    std::size_t from = last_was_empty ? start + 1 : start;
    if (from > text.size()) return;
    auto m = re.find(text, from);
    if (!m) return;
    on_match(*m);
    last_was_empty = m->begin() == m->end();
    start = m->end();
  }
}

}  // namespace

std::string_view Regex::Match::group(std::string_view text, std::size_t n) const {
  if (n >= groups.size() || !groups[n]) return {};
  return text.substr(groups[n]->begin, groups[n]->end - groups[n]->begin);
}

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, Case letter_case) {
  auto translated = translate(pattern, letter_case == Case::Insensitive);
  if (!translated) return std::unexpected(translated.error());
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_case_sensitive(true);  // folding, ASCII only, is done above
  auto re = std::make_shared<const RE2>(*translated, options);
  if (!re->ok()) return std::unexpected("invalid regular expression: " + re->error());
  return Regex(std::move(re));
}

std::string Regex::quote(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (std::string_view("$^.*+?[]\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

int Regex::group_count() const { return re_->NumberOfCapturingGroups(); }

bool Regex::test(std::string_view text, std::size_t from, bool anchored) const {
  text = non_null(text);
  if (from > text.size()) return false;
  return re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                    anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, nullptr, 0);
}

std::optional<Regex::Match> Regex::run(std::string_view text, std::size_t from, bool anchored) const {
  text = non_null(text);
  if (from > text.size()) return std::nullopt;
  const int n = 1 + re_->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(),
                  anchored ? RE2::ANCHOR_START : RE2::UNANCHORED, sub.data(), n))
    return std::nullopt;
  Match m;
  m.groups.resize(sub.size());
  for (std::size_t g = 0; g < sub.size(); ++g) {
    if (sub[g].data() == nullptr) continue;
    auto begin = static_cast<std::size_t>(sub[g].data() - text.data());
    m.groups[g] = Span{begin, begin + sub[g].size()};
  }
  return m;
}

bool Regex::search(std::string_view text, std::size_t from) const { return test(text, from, false); }

std::optional<Regex::Match> Regex::find(std::string_view text, std::size_t from) const {
  return run(text, from, false);
}

bool Regex::matches_at(std::string_view text, std::size_t at) const { return test(text, at, true); }

std::optional<Regex::Match> Regex::match_at(std::string_view text, std::size_t at) const {
  return run(text, at, true);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  each_match(*this, text, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::expected<std::string, std::string> Regex::replace_all(std::string_view text,
                                                           std::string_view replacement) const {
  auto parts = parse_template(replacement, group_count());
  if (!parts) return std::unexpected(parts.error());
  std::string out;
  std::size_t copied = 0;
  each_match(*this, text, [&](const Match& m) {
    out.append(text.substr(copied, m.begin() - copied));
    for (const auto& part : *parts) {
      out += part.group < 0 ? std::string_view(part.text) : m.group(text, static_cast<std::size_t>(part.group));
    }
    copied = m.end();
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace vey
