#include "rag/pdf_content.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace vey::Pdf_content {

namespace {

bool is_regular(char c) { return !is_white(c) && !is_delimiter(c); }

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
  // Where a comment that the end of the input cut began, after End.
  std::optional<std::size_t> cut_comment() const { return cut_comment_; }

  token next(std::string& text, std::string_view& word) {
    const char* p = s_.data() + i_;
    const char* end = s_.data() + s_.size();
    for (;;) {
      while (p < end && is_white(*p)) ++p;
      if (p == end) {
        i_ = s_.size();
        return token::End;
      }
      if (*p != '%') break;
      const char* comment = p;
      while (p < end && *p != '\n' && *p != '\r') ++p;
      if (p == end) cut_comment_ = static_cast<std::size_t>(comment - s_.data());
    }
    i_ = static_cast<std::size_t>(p - s_.data()) + 1;
    char c = *p;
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
  // After "(": up to the balancing ")". (The rarer tokens are read out of
  // line, which keeps the frame of `next` small.)
  [[gnu::noinline]] token literal(std::string& text) {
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
  [[gnu::noinline]] token hex(std::string& text) {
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
  [[gnu::noinline]] token name(std::string& text) {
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
    const char* start = s_.data() + i_ - 1;
    const char* p = start + 1;
    const char* end = s_.data() + s_.size();
    while (p < end && is_regular(*p)) ++p;
    i_ = static_cast<std::size_t>(p - s_.data());
    word = std::string_view(start, static_cast<std::size_t>(p - start));
    if (word == "true" || word == "false" || word == "null") return token::Other;
    const char* d = start + (*start == '+' || *start == '-');
    std::size_t points = 0, digits = 0;
    for (; d < p; ++d) {
      if (*d == '.') ++points;
      else if (*d >= '0' && *d <= '9') ++digits;
      else return token::Word;
    }
    if (digits == 0 || points > 1) return token::Word;
    return points ? token::Real : token::Integer;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::optional<std::size_t> cut_comment_;
};

// The value of a number token; absent for an integer outside 64 bits.
std::optional<double> number_value(std::string_view word, bool integer) {
  if (word[0] == '+') word.remove_prefix(1);
  if (integer) {
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc()) return std::nullopt;
    return static_cast<double>(v);
  }
  bool negative = word[0] == '-';
  if (negative) word.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::infinity();
  return negative ? -v : v;
}

// True when the ten tokens after a candidate end of inline image data (or
// as many as `after`, a short window, holds) read as content: no invalid token, no
// word with control bytes or with letters beside other characters. Binary
// image data rarely passes; operators do.
bool reads_as_content(std::string_view after) {
  lexer lex(after);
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
// end. Undecided while more of the content may come and change the answer.
// Whether an "EI" reads as content depends on where it stands alone, so the
// search for the next one that does is kept for later images: the images of
// a content are delimited in time linear in its size.
class image_ends {
 public:
  image_ends(std::string_view s, bool at_end) : s_(s), at_end_(at_end) {}

  std::optional<std::size_t> after(std::size_t start) {
    if (start < searched_ || start > good_) {
      searched_ = start;
      good_ = next(start, true);
    }
    if (good_ == kUndecided) return std::nullopt;
    return good_ < s_.size() ? good_ : next(start, false);
  }

 private:
  static constexpr std::size_t kUndecided = std::string_view::npos;
  static constexpr std::size_t kWindow = 128;  // what a candidate's check reads

  std::size_t next(std::size_t from, bool reading_as_content) const {
    for (std::size_t p = s_.find("EI", from); p != std::string_view::npos; p = s_.find("EI", p + 1)) {
      if (p + 2 == s_.size() && !at_end_) return kUndecided;
      if (p + 2 < s_.size() && is_regular(s_[p + 2])) continue;
      if (!reading_as_content) return p;
      std::string_view after = s_.substr(p + 2, kWindow);
      if (after.size() < kWindow && !at_end_) return kUndecided;
      if (reads_as_content(after)) return p;
    }
    return at_end_ ? s_.size() : kUndecided;
  }

  std::string_view s_;
  bool at_end_;
  std::size_t searched_ = std::string_view::npos;  // a search started here
  std::size_t good_ = 0;                           // and found its "EI" here (the end when none)
};

}  // namespace

void append_packed(std::string& packed, std::string_view text) {
  std::size_t length = text.size();
  for (; length >= 0x80; length >>= 7) packed += static_cast<char>((length & 0x7F) | 0x80);
  packed += static_cast<char>(length);
  packed += text;
}

bool take_packed(std::string_view& packed, std::string_view& text) {
  if (packed.empty()) return false;
  std::size_t length = 0, i = 0;
  for (int shift = 0; i < packed.size(); shift += 7) {
    auto byte = static_cast<unsigned char>(packed[i++]);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  text = packed.substr(i, length);
  packed.remove_prefix(std::min(packed.size(), i + length));
  return true;
}

reader::reader(callback on_operation) : on_operation_(std::move(on_operation)) {}

bool reader::feed(std::string_view piece) {
  if (!reading_) return false;
  buffer_ += piece;
  if (buffer_.size() >= wait_for_) run(false);
  return reading_;
}

std::expected<void, std::string> reader::finish() {
  if (reading_) run(true);
  reading_ = false;
  if (!failure_.empty()) return std::unexpected(failure_);
  return {};
}

bool reader::settled() {
  // Unread bytes beyond a short token: a long string or image data is open.
  constexpr std::size_t kShort = 64;
  if (reading_ && !buffer_.empty() && buffer_.size() <= kShort) run(false);
  return reading_ && buffer_.empty() && count_ == 0 && open_.empty() && !in_image_;
}

void reader::push_other() {
  slots_[std::min<std::size_t>(count_, 2)].type = operand::kind::Other;
  ++count_;
}

// Reads the complete tokens of the buffer and keeps the rest: a token that
// reaches the end of the buffer may go on in the next piece, and so is read
// again once the buffer has doubled (which keeps the work linear however
// long the token).
void reader::run(bool at_end) {
  std::string_view s = buffer_;
  lexer lex(s);
  image_ends images(s, at_end);
  std::size_t done = 0;  // bytes read for good
  auto wait = [&](std::size_t from) {
    done = from;
    wait_for_ = 2 * (s.size() - from);
  };
  auto next = [&]() -> operand& { return slots_[std::min<std::size_t>(count_, 2)]; };
  wait_for_ = 0;
  std::string_view word;
  while (reading_) {
    if (in_image_) {
      auto end = images.after(done);
      if (!end) {
        wait(done);
        break;
      }
      if (*end < s.size()) push_other();
      in_image_ = false;
      lex.seek(done = *end);
    }
    std::size_t start = lex.position();
    token t = lex.next(text_, word);
    if (t == token::End) {
      if (auto comment = lex.cut_comment(); comment && !at_end) wait(*comment);
      else done = s.size();
      break;
    }
    if (lex.position() == s.size() && !at_end) {
      wait(start);
      break;
    }
    done = lex.position();
    std::optional<double> value;
    if (t == token::Integer || t == token::Real) {
      value = number_value(word, t == token::Integer);
      if (!value) {
        failure_ = "integer out of range: " + std::string(word);
        reading_ = false;
        break;
      }
    }
    if (!open_.empty()) {
      if (t == token::Bad || t == token::Cut || t == token::Brace ||
          (t == token::Array_close && open_.back() != '[') || (t == token::Dict_close && open_.back() != '<')) {
        bad_ = good_ > kGoodBetween ? 1 : bad_ + 1;
        good_ = 0;
        if (bad_ == kMaxBad) {
          open_.clear();  // given up: the whole object is one operand of no use
          push_other();
        }
        continue;
      }
      ++good_;
      if (t == token::Array_open || t == token::Dict_open) {
        open_ += t == token::Array_open ? '[' : '<';
      } else if (t == token::Array_close || t == token::Dict_close) {
        open_.pop_back();
        if (open_.empty()) ++count_;
      } else if (t == token::String && open_ == "[" && !text_.empty()) {
        append_packed(next().strings, text_);
      }
      continue;  // other elements are not read
    }
    switch (t) {
      case token::Word: {
        const operand* last = count_ > 0 ? &slots_[std::min<std::size_t>(count_ - 1, 2)] : nullptr;
        operation op{word, count_, count_ > 0 ? &slots_[0] : nullptr, count_ > 1 ? &slots_[1] : nullptr, last};
        bool image = word == "ID";
        reading_ = on_operation_(op);
        count_ = 0;
        if (image) {  // its data follow, after one white-space character
          in_image_ = true;
          lex.seek(done = std::min(done + 1, s.size()));
        }
        break;
      }
      case token::Integer:
      case token::Real:
        next().type = operand::kind::Number;
        next().number = *value;
        ++count_;
        break;
      case token::Name:
      case token::String:
        next().type = t == token::Name ? operand::kind::Name : operand::kind::String;
        next().text.swap(text_);
        ++count_;
        break;
      case token::Array_open:
      case token::Dict_open:
        open_ = t == token::Array_open ? "[" : "<";
        bad_ = good_ = 0;
        next().type = t == token::Array_open ? operand::kind::Array : operand::kind::Other;
        next().strings.clear();
        break;
      default:  // a bad token, a stray closer, a keyword
        push_other();
    }
  }
  buffer_.erase(0, done);
}

std::expected<void, std::string> read(std::string_view content, const reader::callback& on_operation) {
  reader r(on_operation);
  r.feed(content);
  return r.finish();
}

}  // namespace vey::Pdf_content
