// The JSON reader: one pass over the text with an explicit stack of open
// containers. Elements and members of open containers wait on two shared
// stacks and move into an exactly sized vector when their container closes.
// The stacks grow in blocks that never move, so a large array costs its
// final vector and one block list, not a doubling vector copied as it grows.
#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/json.hpp"
#include "platform/json_rep.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vey {

namespace {

// Bytes that end a plain run inside a string: '"', '\\' and control bytes.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr auto kHex = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<signed char>(10 + c);
    t['A' + c] = static_cast<signed char>(10 + c);
  }
  return t;
}();

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

void append_utf8(std::string& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

void append_number(std::string& out, std::size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// A stack in fixed blocks: elements never move while it grows, and a block
// once allocated is kept for reuse until the stack goes. Blocks stay below
// the allocator's large requests (1 KiB), so that reading a document does not
// make it sort out every small block freed since its last large request.
template <class T, std::size_t kShift>
class Block_stack {
 public:
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return blocks_[i >> kShift][i & kMask]; }
  T& back() noexcept { return (*this)[size_ - 1]; }

  // A default (empty) element on top.
  T& emplace_back() {
    if (size_ == blocks_.size() << kShift) blocks_.push_back(std::make_unique<T[]>(kBlock));
    return (*this)[size_++];
  }

  // Moves the elements from `first` up into an exact vector and pops them.
  // What a move leaves behind serves as the empty element: a null value, and
  // a key that the reader assigns before it is used.
  std::vector<T> take_from(std::size_t first) {
    std::vector<T> out;
    out.reserve(size_ - first);
    for (std::size_t i = first; i < size_; ++i) out.push_back(std::move((*this)[i]));
    size_ = first;
    return out;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << kShift;
  static constexpr std::size_t kMask = kBlock - 1;
  static_assert(kBlock * sizeof(T) < 1024);
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace

const char* Json::plain_run_end(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                               _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

class Json::Reader {
 public:
  Reader(std::string_view text, int max_depth)
      : begin_(text.data()), p_(begin_), end_(begin_ + text.size()), max_depth_(max_depth) {}

  std::expected<Json, std::string> run() {
    Json root;
    if (!read_text(root)) return std::unexpected(error_text());
    return root;
  }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // first of its elements_ or members_
  };

  bool read_text(Json& root);
  bool read_key();
  bool read_scalar(Json& slot);
  // The decoded bytes, in the text itself or in scratch_ (until the next string).
  bool read_string(std::string_view& out);
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& cp);
  bool read_number(Json& slot);
  void close_container(Json& root);

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool fail(const char* at, std::string reason) {
    error_at_ = at;
    reason_ = std::move(reason);
    return false;
  }
  bool fail_unexpected(const char* at);
  std::string error_text() const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  Block_stack<Json, 5> elements_;
  Block_stack<Member, 4> members_;
  std::vector<Frame> frames_;
  std::string scratch_;  // a string with escapes while it is decoded
  const char* error_at_ = nullptr;
  std::string reason_;
};

bool Json::Reader::read_text(Json& root) {
  Json* slot = &root;
  for (;;) {
    // A value into *slot, or the start of a container.
    skip_ws();
    if (p_ == end_) return fail_unexpected(p_);
    char c = *p_;
    if (c == '[' || c == '{') {
      if (frames_.size() >= static_cast<std::size_t>(max_depth_)) {
        std::string reason = "nesting deeper than ";
        append_number(reason, max_depth_);
        return fail(p_, reason + " levels");
      }
      ++p_;
      skip_ws();
      if (c == '[') {
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          slot->a_ = new Array_rep();
          slot->kind_ = Kind::Array;
        } else {
          frames_.push_back({false, elements_.size()});
          slot = &elements_.emplace_back();
          continue;
        }
      } else {
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          slot->o_ = new Object_rep();
          slot->kind_ = Kind::Object;
        } else {
          frames_.push_back({true, members_.size()});
          if (!read_key()) return false;
          slot = &members_.back().second;
          continue;
        }
      }
    } else if (!read_scalar(*slot)) {
      return false;
    }

    // A value is complete: close containers until one wants another value.
    for (;;) {
      skip_ws();
      if (frames_.empty()) {
        if (p_ != end_) return fail(p_, "unexpected text after the value");
        return true;
      }
      if (p_ == end_) return fail_unexpected(p_);
      bool object = frames_.back().object;
      char d = *p_;
      if (d == ',') {
        ++p_;
        if (object) {
          skip_ws();
          if (!read_key()) return false;
          slot = &members_.back().second;
        } else {
          slot = &elements_.emplace_back();
        }
        break;
      }
      if (d != (object ? '}' : ']')) return fail(p_, object ? "expected ',' or '}'" : "expected ',' or ']'");
      ++p_;
      close_container(root);
    }
  }
}

// Moves the elements or members of the innermost open container into its
// slot: the last element or member of its parent, or the root.
void Json::Reader::close_container(Json& root) {
  Frame f = frames_.back();
  frames_.pop_back();
  Json value = f.object ? Json(members_.take_from(f.start)) : Json(elements_.take_from(f.start));
  Json& slot = frames_.empty()          ? root
               : frames_.back().object ? members_.back().second
                                       : elements_.back();
  slot.steal(value);
}

// A member key and its colon; p_ is on the key's opening quote.
bool Json::Reader::read_key() {
  if (p_ == end_) return fail_unexpected(p_);
  if (*p_ != '"') return fail(p_, "expected a string key");
  std::string_view key;
  if (!read_string(key)) return false;
  members_.emplace_back().first = std::string(key);
  skip_ws();
  if (p_ == end_) return fail_unexpected(p_);
  if (*p_ != ':') return fail(p_, "expected ':'");
  ++p_;
  return true;
}

bool Json::Reader::read_scalar(Json& slot) {
  auto literal = [&](std::string_view word) {
    return static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
  };
  switch (*p_) {
    case '"': {
      std::string_view text;
      if (!read_string(text)) return false;
      slot.s_ = new String_rep(text);
      slot.kind_ = Kind::String;
      return true;
    }
    case 't':
    case 'f':
      if (literal("true") || literal("false")) {
        slot.kind_ = Kind::Bool;
        slot.b_ = *p_ == 't';
        p_ += slot.b_ ? 4 : 5;
        return true;
      }
      return fail(p_, "invalid literal");
    case 'n':
      if (literal("null")) {
        p_ += 4;
        return true;
      }
      return fail(p_, "invalid literal");
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return read_number(slot);
    default: return fail_unexpected(p_);
  }
}

// p_ is on the opening quote. A string without escapes is one scan and is
// answered in place; one with escapes is decoded in a reused scratch buffer.
// Either way the caller copies it once, into a string of its exact size.
bool Json::Reader::read_string(std::string_view& out) {
  const char* start = ++p_;
  const char* q = plain_run_end(start, end_);
  if (q < end_ && *q == '"') {
    out = std::string_view(start, static_cast<std::size_t>(q - start));
    p_ = q + 1;
    return true;
  }
  scratch_.assign(start, q);
  p_ = q;
  for (;;) {
    if (p_ == end_) return fail(p_, "unterminated string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c == '\\') {
      if (!read_escape(scratch_)) return false;
    } else if (c < 0x20) {
      return fail(p_, "control character in string");
    } else {
      q = plain_run_end(p_, end_);
      scratch_.append(p_, q);
      p_ = q;
    }
  }
}

// p_ is on the backslash.
bool Json::Reader::read_escape(std::string& out) {
  const char* at = p_++;
  if (p_ == end_) return fail(p_, "unterminated string");
  char c = *p_++;
  switch (c) {
    case '"':
    case '\\':
    case '/': out.push_back(c); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail(at, "invalid escape sequence");
  }
  std::uint32_t cp;
  if (!read_hex4(cp)) return fail(at, "invalid \\u escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate pairs only with an escaped low surrogate right after.
    const char* after_high = p_;
    std::uint32_t low = 0;
    bool paired = end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u';
    if (paired) {
      p_ += 2;
      paired = read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
    }
    if (paired) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else {
      p_ = after_high;
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  append_utf8(out, cp);
  return true;
}

bool Json::Reader::read_hex4(std::uint32_t& cp) {
  if (end_ - p_ < 4) return false;
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    int v = kHex[static_cast<unsigned char>(p_[i])];
    if (v < 0) return false;
    cp = cp << 4 | static_cast<std::uint32_t>(v);
  }
  p_ += 4;
  return true;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Json::Reader::read_number(Json& slot) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !is_digit(*p_)) return fail(start, "invalid number");
  std::uint64_t magnitude = 0;  // wraps beyond 19 digits; only used up to 19
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && is_digit(*p_)) magnitude = magnitude * 10 + static_cast<unsigned>(*p_++ - '0');
  }
  const char* int_end = p_;
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(start, "invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  const char* exp_start = nullptr;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return fail(start, "invalid number");
    exp_start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }

  if (!is_float) {
    std::size_t digits = static_cast<std::size_t>(int_end - start) - negative;
    constexpr auto kMax = static_cast<std::uint64_t>(kIntMax);
    if (digits <= 19 && magnitude <= kMax + negative) {
      slot.kind_ = Kind::Int;
      slot.i_ = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    } else {
      slot.s_ = new String_rep(start, int_end);
      slot.kind_ = Kind::Bigint;
    }
    return true;
  }

  double d = 0;
  auto r = std::from_chars(start, p_, d);
  assert(r.ptr == p_);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow when the value is at least 1: its leading digit's power of ten
    // plus the exponent is not negative. Otherwise it underflowed.
    const char* m = start + negative;
    long long power;
    const char* first_nonzero = std::find_if(m, exp_start ? exp_start : p_, [](char ch) { return ch >= '1' && ch <= '9'; });
    if (first_nonzero < int_end) {
      power = int_end - first_nonzero - 1;
    } else {
      power = int_end - first_nonzero;  // within the fraction: -(position after the point)
    }
    long long exponent = 0;
    if (exp_start) {
      for (const char* e = exp_start; e < p_ && exponent < 1'000'000'000; ++e) exponent = exponent * 10 + (*e - '0');
      if (exp_start[-1] == '-') exponent = -exponent;
    }
    bool overflow = power + exponent >= 0;
    d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  slot.kind_ = Kind::Float;
  slot.f_ = d;
  return true;
}

bool Json::Reader::fail_unexpected(const char* at) {
  if (at == end_) return fail(at, "unexpected end of input");
  unsigned char c = static_cast<unsigned char>(*at);
  if (c > 0x20 && c < 0x7F) return fail(at, std::string("unexpected character '") + static_cast<char>(c) + "'");
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return fail(at, std::string("unexpected byte 0x") + kDigits[c >> 4] + kDigits[c & 0xF]);
}

std::string Json::Reader::error_text() const {
  std::size_t line = 1 + static_cast<std::size_t>(std::count(begin_, error_at_, '\n'));
  const char* line_start = begin_;
  for (const char* q = error_at_; q > begin_; --q) {
    if (q[-1] == '\n') {
      line_start = q;
      break;
    }
  }
  std::string text = "JSON parse error at line ";
  append_number(text, line);
  text += ", column ";
  append_number(text, static_cast<std::size_t>(error_at_ - line_start) + 1);
  text += ": ";
  text += reason_;
  return text;
}

std::expected<Json, std::string> Json::parse(std::string_view text) { return Reader(text, kMaxDepth).run(); }

std::expected<Json, std::string> Json::parse(std::string_view text, int max_depth) {
  return Reader(text, max_depth < 0 ? 0 : max_depth).run();
}

}  // namespace vey
