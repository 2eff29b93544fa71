#include "platform/regex.hpp"

#include <re2/re2.h>

#include <algorithm>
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

// The translation, written front to back into one buffer so that its cost
// stays linear in the pattern: nothing already written is copied again.
class Translation {
 public:
  Translation() : frames_(1) {}

  void add_atom(std::string_view atom) {
    Frame& f = frames_.back();
    f.piece = out_.size();
    f.quantified = false;
    f.branch_empty = false;
    out_ += atom;
  }
  // Target syntax would read a second operator as lazy or possessive, so the
  // piece so far becomes a group: its "(?:" is inserted by finish().
  void add_operator(char op) {
    Frame& f = frames_.back();
    if (f.quantified) {
      opens_.push_back(f.piece);
      out_ += ')';
    }
    out_ += op;
    f.quantified = true;
  }
  // No atom since the start of the group or the last alternative.
  bool branch_empty() const { return frames_.back().branch_empty; }

  void open_group() {
    frames_.push_back({.group = out_.size()});
    out_ += '(';
  }
  bool in_group() const { return frames_.size() > 1; }
  // The group becomes the last piece of the enclosing level.
  void close_group() {
    const std::size_t start = frames_.back().group;
    frames_.pop_back();
    out_ += ')';
    Frame& f = frames_.back();
    f.piece = start;
    f.quantified = false;
    f.branch_empty = false;
  }
  void add_alternative() {
    frames_.back() = {.group = frames_.back().group};
    out_ += '|';
  }

  std::string finish() {
    std::ranges::sort(opens_);
    std::string out = "(?m)";
    out.reserve(out.size() + out_.size() + 3 * opens_.size());
    std::size_t copied = 0;
    for (std::size_t at : opens_) {
      out.append(out_, copied, at - copied);
      out += "(?:";
      copied = at;
    }
    out.append(out_, copied);
    return out;
  }

 private:
  // One group level, or the whole pattern.
  struct Frame {
    std::size_t group = 0;  // offset of the group's "("
    std::size_t piece = 0;  // offset of the last atom, still open to operators
    bool quantified = false;
    bool branch_empty = true;
  };
  std::vector<Frame> frames_;
  std::string out_;
  std::vector<std::size_t> opens_;  // offsets that get one "(?:" each
};

std::expected<std::string, std::string> translate(std::string_view p, bool fold) {
  if (p.size() > kMaxPatternBytes) return std::unexpected("regular expression too long");
  Translation t;
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) {
        t.add_atom(literal_atom('\\', fold));
        ++i;
        continue;
      }
      char d = p[i + 1];
      i += 2;
      if (d == '(') {
        t.open_group();
      } else if (d == ')') {
        if (!t.in_group()) return std::unexpected("unmatched \\) in regular expression");
        t.close_group();
      } else if (d == '|') {
        t.add_alternative();
      } else if (d == 'b') {
        t.add_atom("(?:\\b)");
      } else if (d >= '1' && d <= '9') {
        return std::unexpected("back-references are not supported in regular expressions");
      } else {
        t.add_atom(literal_atom(static_cast<unsigned char>(d), fold));
      }
    } else if (c == '*' || c == '+' || c == '?') {
      if (t.branch_empty()) {
        t.add_atom(literal_atom(static_cast<unsigned char>(c), fold));
      } else {
        t.add_operator(c);
      }
      ++i;
    } else if (c == '[') {
      std::string atom;
      auto next = parse_class(p, i + 1, fold, atom);
      if (!next) return std::unexpected(next.error());
      t.add_atom(atom);
      i = *next;
    } else {
      if (c == '^') {
        t.add_atom("(?:^)");
      } else if (c == '$') {
        t.add_atom("(?:$)");
      } else if (c == '.') {
        t.add_atom("[^\\n]");
      } else {
        t.add_atom(literal_atom(static_cast<unsigned char>(c), fold));
      }
      ++i;
    }
  }
  if (t.in_group()) return std::unexpected("unclosed \\( in regular expression");
  return t.finish();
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
