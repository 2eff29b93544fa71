#include "rag/pdf_content.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace vey::Pdf_content {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }

bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool is_regular(char c) { return !is_white(c) && !is_delimiter(c); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An array or dictionary is given up at the sixth invalid token (stray
// closers among them) of a run in which at most three valid tokens separate
// one invalid token from the next.
constexpr int kMaxBad = 6;
constexpr int kGoodBetween = 3;

// Cut: a string cut by the end of the input; Brace: "{" or "}".
enum class token {
  End, Bad, Cut, Brace, Integer, Real, Name, String, Word, Other, Array_open, Array_close, Dict_open, Dict_close
};

// The tokens of content-stream syntax. A name's or string's decoded bytes go
// to `text`; a number's or word's characters are `word`.
class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}

  std::size_t position() const { return i_; }
  void seek(std::size_t i) { i_ = i; }

  token next(std::string& text, std::string_view& word) {
    for (;;) {
      if (i_ >= s_.size()) return token::End;
      char c = s_[i_];
      if (is_white(c)) {
        ++i_;
      } else if (c == '%') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else {
        break;
      }
    }
    char c = s_[i_++];
    switch (c) {
      case '(':
        return literal(text);
      case '<':
        if (i_ < s_.size() && s_[i_] == '<') {
          ++i_;
          return token::Dict_open;
        }
        return hex(text);
      case '>':
        if (i_ < s_.size() && s_[i_] == '>') {
          ++i_;
          return token::Dict_close;
        }
        return token::Bad;
      case '[':
        return token::Array_open;
      case ']':
        return token::Array_close;
      case ')':
        return token::Bad;
      case '{':
      case '}':
        return token::Brace;
      case '/':
        return name(text);
      default:
        return regular(word);
    }
  }

 private:
  // After "(": up to the balancing ")".
  token literal(std::string& text) {
    text.clear();
    int depth = 1;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        char e = s_[i_++];
        switch (e) {
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          case 'b': text += '\b'; break;
          case 'f': text += '\f'; break;
          case '\r':  // a line continued
            if (i_ < s_.size() && s_[i_] == '\n') ++i_;
            break;
          case '\n':
            break;
          default:
            if (e >= '0' && e <= '7') {
              int v = e - '0';
              for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k) v = v * 8 + (s_[i_++] - '0');
              text += static_cast<char>(v & 0xFF);
            } else {
              text += e;  // "\(", "\)", "\\" and unknown escapes alike
            }
        }
      } else if (c == '\r') {  // an end of line reads as a line feed
        if (i_ < s_.size() && s_[i_] == '\n') ++i_;
        text += '\n';
      } else {
        if (c == '(') ++depth;
        if (c == ')' && --depth == 0) return token::String;
        text += c;
      }
    }
    return token::Cut;
  }

  // After "<": hex digits up to ">", white space ignored, an odd last digit
  // followed by 0. Any other character makes the token bad (and ends it).
  token hex(std::string& text) {
    text.clear();
    int high = -1;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '>') {
        if (high >= 0) text += static_cast<char>(high << 4);
        return token::String;
      }
      if (is_white(c)) continue;
      int v = hex_value(c);
      if (v < 0) return token::Bad;
      if (high < 0) {
        high = v;
      } else {
        text += static_cast<char>(high << 4 | v);
        high = -1;
      }
    }
    return token::Cut;
  }

  // After "/": "#" and two hex digits stand for a byte (a zero byte makes the
  // name bad); a "#" without them stands for a zero byte.
  token name(std::string& text) {
    text.assign(1, '/');
    bool bad = false;
    while (i_ < s_.size() && is_regular(s_[i_])) {
      char c = s_[i_++];
      if (c != '#') {
        text += c;
      } else if (i_ + 1 < s_.size() && hex_value(s_[i_]) >= 0 && hex_value(s_[i_ + 1]) >= 0) {
        char v = static_cast<char>(hex_value(s_[i_]) << 4 | hex_value(s_[i_ + 1]));
        bad = bad || v == '\0';
        text += v;
        i_ += 2;
      } else {
        text += '\0';
      }
    }
    return bad ? token::Bad : token::Name;
  }

  // A run of regular characters: a number, a keyword or an operator.
  token regular(std::string_view& word) {
    std::size_t start = i_ - 1;
    while (i_ < s_.size() && is_regular(s_[i_])) ++i_;
    word = s_.substr(start, i_ - start);
    if (word == "true" || word == "false" || word == "null") return token::Other;
    std::string_view digits = word;
    if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
    std::size_t points = 0, count = 0;
    for (char d : digits) {
      if (d == '.') ++points;
      else if (is_digit(d)) ++count;
      else return token::Word;
    }
    if (count == 0 || points > 1) return token::Word;
    return points ? token::Real : token::Integer;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// The value of a number token; absent for an integer outside 64 bits.
std::optional<double> number_value(std::string_view word, bool integer) {
  bool negative = word[0] == '-';
  if (word[0] == '+') word.remove_prefix(1);
  const char* end = word.data() + word.size();
  if (integer) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(word.data(), end, v);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return static_cast<double>(v);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(word.data(), end, v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range)
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return v;
}

// True when the ten tokens after a candidate end of inline image data (or
// as many as a short window holds) read as content: no invalid token, no
// word with control bytes or with letters beside other characters. Binary
// image data rarely passes; operators do.
bool reads_as_content(std::string_view after) {
  lexer lex(after.substr(0, 128));
  std::string text;
  std::string_view word;
  for (int k = 0; k < 10; ++k) {
    token t = lex.next(text, word);
    if (t == token::End || t == token::Cut) return true;
    if (t == token::Bad) return false;
    if (t != token::Word) continue;
    bool letters = false, others = false;
    for (char c : word) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*') letters = true;
      else if (static_cast<signed char>(c) < 32) return false;
      else others = true;
    }
    if (letters && others) return false;
  }
  return true;
}

// Where the data of inline images end: before the first "EI" after them
// that is followed by white space, a delimiter or the end, and by what reads
// as content; failing that, before the first such "EI"; failing that, at the
// end. Whether an "EI" reads as content depends on where it stands alone, so
// the search for the next one that does is kept for later images: the
// images of a content are delimited in time linear in its size.
class image_ends {
 public:
  explicit image_ends(std::string_view s) : s_(s) {}

  std::size_t after(std::size_t start) {
    if (start < searched_ || start > good_) {
      searched_ = start;
      good_ = next(start, true);
    }
    return good_ < s_.size() ? good_ : next(start, false);
  }

 private:
  std::size_t next(std::size_t from, bool reading_as_content) const {
    for (std::size_t p = s_.find("EI", from); p != std::string_view::npos; p = s_.find("EI", p + 1))
      if ((p + 2 == s_.size() || !is_regular(s_[p + 2])) && (!reading_as_content || reads_as_content(s_.substr(p + 2))))
        return p;
    return s_.size();
  }

  std::string_view s_;
  std::size_t searched_ = std::string_view::npos;  // a search started here
  std::size_t good_ = 0;                           // and found its "EI" here (the end when none)
};

}  // namespace

std::expected<void, std::string> read(std::string_view content,
                                      const std::function<bool(const operation&)>& on_operation) {
  lexer lex(content);
  image_ends images(content);
  // The first, second and last operands, each built in its place: the
  // operand being read goes to the first free slot, or over the last.
  operand slots[3];
  std::size_t count = 0;
  auto next = [&]() -> operand& { return slots[std::min<std::size_t>(count, 2)]; };
  auto other = [&] {
    next().type = operand::kind::Other;
    ++count;
  };
  std::string open;       // the containers being read: '[' or '<', innermost last
  int bad = 0, good = 0;  // invalid tokens (stray closers too) met inside them, close together; valid ones since
  std::string text;
  std::string_view word;
  for (token t; (t = lex.next(text, word)) != token::End;) {
    std::optional<double> value;
    if (t == token::Integer || t == token::Real) {
      value = number_value(word, t == token::Integer);
      if (!value) return std::unexpected("integer out of range: " + std::string(word));
    }
    if (!open.empty()) {
      if (t == token::Bad || t == token::Cut || t == token::Brace ||
          (t == token::Array_close && open.back() != '[') || (t == token::Dict_close && open.back() != '<')) {
        bad = good > kGoodBetween ? 1 : bad + 1;
        good = 0;
        if (bad == kMaxBad) {
          open.clear();  // given up: the whole object is one operand of no use
          other();
        }
        continue;
      }
      ++good;
      if (t == token::Array_open || t == token::Dict_open) {
        open += t == token::Array_open ? '[' : '<';
      } else if (t == token::Array_close || t == token::Dict_close) {
        open.pop_back();
        if (open.empty()) ++count;
      } else if (t == token::String && open == "[") {
        next().strings.push_back(text);
      }
      continue;  // other elements are not read
    }
    switch (t) {
      case token::Word: {
        const operand* last = count > 0 ? &slots[std::min<std::size_t>(count - 1, 2)] : nullptr;
        operation op{word, count, count > 0 ? &slots[0] : nullptr, count > 1 ? &slots[1] : nullptr, last};
        if (!on_operation(op)) return {};
        count = 0;
        if (word == "ID") {  // inline image data follow, after one white-space character
          std::size_t start = std::min(lex.position() + 1, content.size());
          std::size_t end = images.after(start);
          lex.seek(end);
          if (end < content.size()) other();
        }
        break;
      }
      case token::Integer:
      case token::Real:
        next().type = operand::kind::Number;
        next().number = *value;
        ++count;
        break;
      case token::Name:
      case token::String:
        next().type = t == token::Name ? operand::kind::Name : operand::kind::String;
        next().text.swap(text);
        ++count;
        break;
      case token::Array_open:
      case token::Dict_open:
        open = t == token::Array_open ? "[" : "<";
        bad = good = 0;
        next().type = t == token::Array_open ? operand::kind::Array : operand::kind::Other;
        next().strings.clear();
        break;
      default:  // a bad token, a stray closer, a keyword
        other();
    }
  }
  return {};
}

}  // namespace vey::Pdf_content
