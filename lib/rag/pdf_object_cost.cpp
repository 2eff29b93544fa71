#include "rag/pdf_object_cost.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "rag/pdf_content.hpp"

namespace vey::Pdf_object_cost {

namespace {

using Pdf_content::is_delimiter;
using Pdf_content::is_white;

// A regular token this long is no number the reader takes for one.
constexpr std::size_t kLongestNumber = 32;

bool is_integer(std::string_view text, std::int64_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

scanner::cost scanner::feed(std::string_view piece, bool goes_on) {
  if (objects_) {
    aligned_ = true;
  } else if (!goes_on || lex_ == lex::Data) {
    // The reader starts a token there: it reads no stream data as tokens.
    restart();
    aligned_ = true;
  } else if (lex_ != lex::Between) {
    // The reader goes on with a token, or starts one where another was
    // seen to begin: read from a token's start, as it may be a string's.
    restart();
    aligned_ = false;
  }
  cost out;
  for (char c : piece) byte(c, out);
  return out;
}

void scanner::restart() {
  lex_ = lex::Between;
  depth_ = 0;
  opened_dictionary_ = closed_dictionary_ = false;
  parens_ = 0;
  regular_.clear();
  long_regular_ = false;
  integers_ = 0;
}

// What a value whose text begins with `bytes` bytes is charged at its start.
std::size_t scanner::start_cost(std::size_t bytes) const {
  return (objects_ ? kept_value_bytes + parsing_value_bytes : value_bytes) + bytes * text_byte_bytes;
}

void scanner::start(cost& out, std::size_t bytes) {
  out.charge += start_cost(bytes);
  if (objects_ && depth_ > 0) parsing_ += parsing_value_bytes;
}

// An array or dictionary opened, its opener `bytes` long.
void scanner::open(cost& out, std::size_t bytes) {
  ++depth_;
  start(out, bytes);
  if (objects_) out.charge += kept_container_bytes - kept_value_bytes;
}

// An array or dictionary closed: at the top, its object is parsed.
void scanner::closed(cost& out) {
  if (depth_ > 0) --depth_;
  if (objects_ && depth_ == 0) out.credit += std::exchange(parsing_, 0);
}

// A token that is neither an integer nor the keyword after two: what came
// before it is no reference or header.
void scanner::other_token() {
  integers_ = 0;
  closed_dictionary_ = false;
}

void scanner::byte(char c, cost& out) {
  switch (lex_) {
    case lex::Data:
      return;
    case lex::Between:
      if (is_white(c)) return;
      switch (c) {
        case '%':  // a comment's text is read as values: it may be a string's
          other_token();
          aligned_ = false;
          return;
        case '(':
          other_token();
          start(out, 1);
          parens_ = 1;
          lex_ = lex::Literal;
          return;
        case '<':
          lex_ = lex::After_less;
          return;
        case '>':
          lex_ = lex::After_greater;
          return;
        case ']':
          other_token();
          closed(out);
          closed_dictionary_ = false;
          return;
        case '/':
          other_token();
          start(out, 1);
          lex_ = lex::Name;
          return;
        case '[':
          other_token();
          open(out, 1);
          return;
        case '{':
        case '}':
        case ')':
          other_token();
          start(out, 1);
          return;
        default:
          start(out, 1);
          regular_.assign(1, c);
          long_regular_ = false;
          lex_ = lex::Regular;
          return;
      }
    case lex::Literal:
      out.charge += text_byte_bytes;
      if (!objects_ && (c == '\n' || c == '\r')) {  // it may be a comment's text: read on from the next line
        lex_ = lex::Between;
        aligned_ = false;
      } else if (c == '\\') {
        lex_ = lex::Escape;
      } else if (c == '(') {
        ++parens_;
      } else if (c == ')' && --parens_ == 0) {
        lex_ = lex::Between;
      }
      return;
    case lex::Escape:
      out.charge += text_byte_bytes;
      lex_ = lex::Literal;
      return;
    case lex::Hex:
      if (c == '>') {
        out.charge += text_byte_bytes;
        lex_ = lex::Between;
      } else if ((is_white(c) && c != '\n' && c != '\r') || Pdf_content::hex_value(c) >= 0) {
        out.charge += text_byte_bytes;
      } else {  // ends it, as it ends it for the reader (a line's end may not)
        lex_ = lex::Between;
        if (c == '\n' || c == '\r') aligned_ = false;
        byte(c, out);
      }
      return;
    case lex::After_less:
      other_token();
      if (c == '<') {
        if (depth_ == 0) opened_dictionary_ = true;
        open(out, 2);  // a dictionary
        lex_ = lex::Between;
        return;
      }
      start(out, 1);
      lex_ = lex::Hex;
      byte(c, out);
      return;
    case lex::After_greater:
      other_token();
      lex_ = lex::Between;
      if (c == '>') {  // a dictionary closed
        closed(out);
        closed_dictionary_ = depth_ == 0 && opened_dictionary_;
        return;
      }
      start(out, 1);         // a stray ">"
      byte(c, out);
      return;
    case lex::Regular:
      if (is_white(c) || is_delimiter(c)) {
        end_regular(out);
        byte(c, out);
        return;
      }
      out.charge += text_byte_bytes;
      if (regular_.size() <= kLongestNumber) regular_ += c;
      else long_regular_ = true;
      return;
    case lex::Name:
      if (is_white(c) || is_delimiter(c)) {
        lex_ = lex::Between;
        byte(c, out);
        return;
      }
      out.charge += text_byte_bytes;
      return;
  }
}

// A number or keyword ended: an integer may begin a reference or a header;
// the keyword after two integers makes them one, and the keywords of the
// file's structure are no values.
void scanner::end_regular(cost& out) {
  lex_ = lex::Between;
  const std::size_t charged = start_cost(regular_.size());
  std::int64_t value = 0;
  if (!long_regular_ && is_integer(regular_, value)) {
    if (integers_ == 2) {
      numbers_[0] = numbers_[1];
      lengths_[0] = lengths_[1];
      integers_ = 1;
    }
    numbers_[integers_] = value;
    lengths_[integers_] = regular_.size();
    ++integers_;
    return;
  }
  const bool after_dictionary = closed_dictionary_;
  closed_dictionary_ = false;
  const bool after_two = integers_ == 2;
  const std::size_t integers = after_two ? start_cost(lengths_[0]) + start_cost(lengths_[1]) : 0;
  integers_ = 0;
  if (long_regular_) return;
  if (after_two && regular_ == "R") {
    out.credit += charged + integers;
    if (objects_ && depth_ > 0) parsing_ -= std::min(parsing_, 3 * parsing_value_bytes);  // what the three tokens added
    auto key = static_cast<std::uint64_t>(numbers_[0]) << 32 | static_cast<std::uint32_t>(numbers_[1]);
    out.charge += named_.insert(key).second ? value_bytes : repeated_reference_bytes;
  } else if (objects_) {
    // every other keyword is a value
  } else if (after_two && regular_ == "obj") {
    out.credit += charged + integers;
  } else if (regular_ == "stream") {
    out.credit += charged;
    // The data of a stream follow its dictionary, read whole from its start.
    if (after_dictionary && aligned_) lex_ = lex::Data;
  } else if (regular_ == "endobj" || regular_ == "endstream" || regular_ == "xref" || regular_ == "trailer" ||
             regular_ == "startxref") {
    out.credit += charged;
  }
}

}  // namespace vey::Pdf_object_cost
