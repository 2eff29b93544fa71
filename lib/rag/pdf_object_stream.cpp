/*
 * Rewrites an object stream's data in one pass, fed in pieces of whatever size. feed passes the
 * bytes before first_ to header_byte, which gathers the pairs; end_header turns their offsets into
 * sorted starts, and from then on each start opens an object whose bytes object_byte copies token
 * by token into body_ until complete marks its end. What is known between bytes lives in members,
 * so a piece may end inside a token. finish must come last, as it needs the final size of body_ to
 * write the header. A bad header stops the work and leaves both results empty.
 */
#include "rag/pdf_object_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "rag/pdf_content.hpp"

namespace vey::Pdf_object_stream {

namespace {

using Pdf_content::is_delimiter;
using Pdf_content::is_white;

bool is_regular(char c) { return !is_white(c) && !is_delimiter(c); }

// A regular token this long is no number the reader takes for one.
constexpr std::size_t kLongestNumber = 32;

std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

}  // namespace

void compactor::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size()) {
    if (position_ < first_) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - i, first_ - position_));
      for (std::size_t k = 0; k < n; ++k) header_byte(piece[i + k]);
      i += n;
      position_ += n;
      continue;
    }
    if (!header_ended_) end_header();
    std::size_t rest = piece.size() - i;
    std::uint64_t at = position_ - first_;
    bool more_starts = next_start_ < starts_.size();
    if (header_bad_ || (!in_object_ && !more_starts)) {  // nothing more to keep
      position_ += rest;
      break;
    }
    // The bytes taken below never go past the next offset, so the position cannot jump over a
    // start and a test for equality is enough. The starts are distinct, so the loop moves on after
    // each.
    if (more_starts && starts_[next_start_] == at) {
      start_object();
      continue;
    }
    // Up to the next object's offset: skipped, or read until the object ends.
    std::size_t n =
        more_starts ? static_cast<std::size_t>(std::min<std::uint64_t>(rest, starts_[next_start_] - at)) : rest;
    std::size_t k = in_object_ ? object_bytes(piece.substr(i, n)) : n;
    i += k;
    position_ += k;
  }
}

void compactor::header_byte(char c) {
  if (header_bad_ || pairs_.size() == count_) return;
  if (header_comment_) {
    header_comment_ = c != '\n' && c != '\r';
    return;
  }
  if (is_white(c) || c == '%') {
    take_number();
    header_comment_ = c == '%';
    return;
  }
  bool sign = (c == '+' || c == '-') && number_.empty();
  if ((c >= '0' && c <= '9') || sign) {
    if (number_.size() == kLongestNumber) header_bad_ = true;
    number_ += c;
    return;
  }
  header_bad_ = true;  // the header holds integers only
}

void compactor::take_number() {
  if (number_.empty() || header_bad_) return;
  std::string_view text = number_;
  // from_chars refuses a leading plus sign, though it takes a minus. A lone sign or a value
  // outside the range of int fails there and makes the header bad.
  if (text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  number_.clear();
  if (error != std::errc() || end != text.data() + text.size()) {
    header_bad_ = true;
    return;
  }
  if (!half_) {
    object_number_ = value;
    half_ = true;
  } else {
    pairs_.emplace_back(object_number_, value);
    half_ = false;
  }
}

void compactor::end_header() {
  header_ended_ = true;
  // The last number may run right up to first_, with no white space after it to end it.
  take_number();
  if (pairs_.size() < count_) header_bad_ = true;
  if (header_bad_) return;
  // A negative offset starts no object, yet its pair stays and finish points it to the end of the
  // data. Pairs that share an offset share one start.
  for (const auto& [number, offset] : pairs_)
    if (offset >= 0) starts_.push_back(static_cast<std::uint64_t>(offset));
  std::ranges::sort(starts_);
  starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
}

void compactor::start_object() {
  // A token the object before ran into the offset ends there.
  if (in_object_ && lex_ == lex::Regular) end_regular();
  if (in_object_ && lex_ == lex::Name) token_done(kind::Name);
  if (in_object_) close_cut();
  if (!body_.empty()) body_ += '\n';
  object_start_ = body_.size();
  // Starts are taken in ascending order, so moved_ is sorted by offset, as the binary search in
  // finish needs.
  moved_.emplace_back(starts_[next_start_++], object_start_);
  in_object_ = true;
  lex_ = lex::Between;
  space_ = false;
  depth_ = parens_ = 0;
  reference_ = 0;
}

// The object before ran into the offset inside a string or a container:
// closed there, so that the reader, which parses each object from its offset
// until it is complete, does not read on into the objects after it (all of
// them again for each).
void compactor::close_cut() {
  // A second backslash completes the cut escape; without it, the first would escape the
  // parenthesis added next. So "(a\" becomes "(a\\)".
  if (lex_ == lex::Escape) body_ += '\\';
  if (lex_ == lex::Literal || lex_ == lex::Escape) body_.append(parens_, ')');
  if (lex_ == lex::Hex) body_ += '>';
  // The last opened closes first: "[<<" gets ">>]".
  for (auto it = closers_.rbegin(); it != closers_.rend(); ++it) body_ += *it == '>' ? ">>" : "]";
  closers_.clear();
}

// Reads on in an object until it ends or `bytes` do; answers how many were
// read. Runs of white space, of comments and of a literal string's plain
// bytes are taken at once.
std::size_t compactor::object_bytes(std::string_view bytes) {
  std::size_t k = 0;
  auto run = [&](auto in_run) {
    std::size_t from = k;
    while (k < bytes.size() && in_run(bytes[k])) ++k;
    return bytes.substr(from, k - from);
  };
  while (k < bytes.size() && in_object_) {
    if (lex_ == lex::Between && is_white(bytes[k])) {
      run([](char c) { return is_white(c); });
      space_ = true;
    } else if (lex_ == lex::Comment) {
      run([](char c) { return c != '\n' && c != '\r'; });
      if (k < bytes.size()) object_byte(bytes[k++]);
    } else if (lex_ == lex::Literal) {
      body_ += run([](char c) { return c != '\\' && c != '(' && c != ')'; });
      if (k < bytes.size()) object_byte(bytes[k++]);
    } else {
      object_byte(bytes[k++]);
    }
  }
  return k;
}

void compactor::start_token() {
  if (space_ && body_.size() > object_start_) body_ += ' ';
  space_ = false;
}

void compactor::object_byte(char c) {
  switch (lex_) {
    case lex::Between:
      if (is_white(c)) {
        space_ = true;
        return;
      }
      if (c == '%') {
        lex_ = lex::Comment;
        return;
      }
      if (reference_ > 0 && !is_regular(c)) {  // what follows a number at the top is no reference
        // An integer already written may have to go: for "12 0 (" the body returns to "12" and the
        // object ends there.
        drop_tentative();
        complete();
        return;
      }
      switch (c) {
        case '(':
          start_token();
          body_ += c;
          parens_ = 1;
          lex_ = lex::Literal;
          return;
        case '<':
          // Nothing is written until the next byte tells "<<" from a hex string; a pending space_
          // waits as well.
          lex_ = lex::After_less;
          return;
        case '>':
          lex_ = lex::After_greater;
          return;
        case '[':
          start_token();
          opened("[");
          return;
        case ']':
          start_token();
          closed("]");
          return;
        case '/':
          start_token();
          body_ += c;
          lex_ = lex::Name;
          return;
        case '{':
        case '}':
        case ')':
          start_token();
          body_ += c;
          token_done(kind::Other);
          return;
        default:
          start_token();
          body_ += c;
          regular_.assign(1, c);
          lex_ = lex::Regular;
          return;
      }
    case lex::Comment:
      if (c == '\n' || c == '\r') {
        lex_ = lex::Between;
        space_ = true;
      }
      return;
    case lex::Literal:
      body_ += c;
      if (c == '\\') {
        lex_ = lex::Escape;
      } else if (c == '(') {
        ++parens_;
      } else if (c == ')' && --parens_ == 0) {
        lex_ = lex::Between;
        token_done(kind::String);
      }
      return;
    case lex::Escape:
      body_ += c;
      lex_ = lex::Literal;
      return;
    case lex::Hex:
      if (is_white(c)) return;
      body_ += c;
      if (c == '>') {
        lex_ = lex::Between;
        token_done(kind::String);
      }
      return;
    case lex::After_less:
      lex_ = lex::Between;
      start_token();
      if (c == '<') {
        opened("<<");
        return;
      }
      body_ += '<';
      lex_ = lex::Hex;
      object_byte(c);
      return;
    case lex::After_greater:
      lex_ = lex::Between;
      start_token();
      if (c == '>') {
        closed(">>");
        return;
      }
      body_ += '>';
      token_done(kind::Other);
      if (in_object_) object_byte(c);
      return;
    case lex::Regular:
      if (!is_regular(c)) {
        end_regular();
        // The byte that ended the token begins what follows, so it is read again, unless the token
        // completed the object.
        if (in_object_) object_byte(c);
        return;
      }
      body_ += c;
      // One byte past kLongestNumber is kept, enough for end_regular to see that the token is too
      // long for a number.
      if (regular_.size() <= kLongestNumber) regular_ += c;
      if (reference_ > 0 && regular_.size() > kLongestNumber) {  // no number: the object ended before it
        drop_tentative();
        complete();
      }
      return;
    case lex::Name:
      if (!is_regular(c)) {
        lex_ = lex::Between;
        token_done(kind::Name);
        if (in_object_) object_byte(c);
        return;
      }
      body_ += c;
      return;
  }
}

// Tells the token's kind from its text: "-12" is an Integer, "4." an Other_number, "1.2.3" and a
// lone sign are Keywords.
void compactor::end_regular() {
  lex_ = lex::Between;
  std::string_view text = regular_;
  kind k = kind::Keyword;
  if (text.size() <= kLongestNumber) {
    if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
    std::size_t digits = 0, points = 0;
    bool numeric = true;
    for (char c : text) {
      if (c >= '0' && c <= '9') ++digits;
      else if (c == '.') ++points;
      else numeric = false;
    }
    if (numeric && digits > 0 && points == 0) k = kind::Integer;
    if (numeric && digits > 0 && points == 1) k = kind::Other_number;
  }
  token_done(k);
}

// Inside a container a token ends nothing; closed does that. At the top, "12 0 R" is one object:
// 12 sets mark_, 0 is kept on trial and R confirms both. In "12 0 7" the 7 rules a reference out,
// and the body returns to "12".
void compactor::token_done(kind k) {
  if (depth_ > 0) return;
  // An object at the top: a number may begin a reference "n g R".
  switch (reference_) {
    case 0:
      if (k == kind::Integer) {
        reference_ = 1;
        mark_ = body_.size();
      } else {
        complete();
      }
      return;
    case 1:
      if (k == kind::Integer) {
        reference_ = 2;
      } else {
        drop_tentative();
        complete();
      }
      return;
    default:
      if (k != kind::Keyword || regular_ != "R") drop_tentative();
      complete();
      return;
  }
}

void compactor::opened(std::string_view opener) {
  body_ += opener;
  closers_ += opener == "[" ? ']' : '>';
  ++depth_;
}

void compactor::closed(std::string_view closer) {
  body_ += closer;
  if (!closers_.empty()) closers_.pop_back();
  if (depth_ > 0 && --depth_ > 0) return;
  complete();  // the object's last container closed, or a closer outside any
}

// While a reference is possible, settled answers mark_ too, so this cuts nothing that a caller was
// told would stay.
void compactor::drop_tentative() {
  body_.resize(mark_);
}

// From here feed skips bytes until the next start. Tentative text must be dropped before this
// call, which clears reference_.
void compactor::complete() {
  in_object_ = false;
  closers_.clear();
  lex_ = lex::Between;
  reference_ = 0;
  depth_ = 0;
}

void compactor::finish() {
  if (!header_ended_) end_header();
  if (in_object_ && lex_ == lex::Regular) end_regular();
  if (in_object_ && lex_ == lex::Name) token_done(kind::Name);
  if (header_bad_) {
    header_.clear();
    body_.clear();
    return;
  }
  // Each pair as "<number> <offset>\n", the offsets right-aligned in the
  // width that the largest of them needs.
  std::size_t numbers = 0;
  for (const auto& pair : pairs_) numbers += fmt::formatted_size("{}", pair.first);
  // The width adds to the very offsets it must hold, so it grows until they fit. With two
  // one-digit numbers and a body of 90 bytes, width 1 gives 2 + 2 × 3 + 90 = 98, which needs 2
  // digits; width 2 gives 100, which needs 3; width 3 gives 102 and fits. The 2 added to the width
  // is for the space and the line end.
  std::size_t width = 1;
  while (digits(numbers + pairs_.size() * (width + 2) + body_.size()) > width) ++width;
  std::size_t header_size = numbers + pairs_.size() * (width + 2);
  header_.reserve(header_size);
  for (const auto& [number, offset] : pairs_) {
    // An offset that is negative or was never reached keeps this place, the end of the data.
    std::size_t place = body_.size();
    if (offset >= 0) {
      auto it = std::ranges::lower_bound(moved_, static_cast<std::uint64_t>(offset), {},
                                         &std::pair<std::uint64_t, std::size_t>::first);
      if (it != moved_.end() && it->first == static_cast<std::uint64_t>(offset)) place = it->second;
    }
    // Offsets count from the start of the header, hence header_size: after a header of 12 bytes,
    // an object at 0 in body_ is given 12.
    fmt::format_to(std::back_inserter(header_), "{} {:>{}}\n", number, header_size + place, width);
  }
}

}  // namespace vey::Pdf_object_stream
