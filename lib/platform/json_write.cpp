// The JSON writers, compact and indented, and the float text they share.
// One walk with an explicit stack of open containers writes into a growing
// buffer through a raw cursor.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/json.hpp"
#include "platform/json_rep.hpp"

namespace vey {

namespace {

// "%.16g" if that reads back to d, else "%.17g", plus ".0" when the text has
// neither a point nor an exponent. d is finite; buf holds at least 32 bytes.
char* put_float(char* buf, double d) {
  char* end = std::to_chars(buf, buf + 32, d, std::chars_format::general, 16).ptr;
  double back = 0;
  // Near the top of the range the rounded text may overflow on reading.
  if (std::from_chars(buf, end, back).ec != std::errc() || back != d) {
    end = std::to_chars(buf, buf + 32, d, std::chars_format::general, 17).ptr;
  }
  if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

constexpr char kNonFinite[] = "cannot write a non-finite float as JSON";

}  // namespace

class Json::Writer {
 public:
  explicit Writer(const Json& root, bool indented)
      : root_(root), indented_(indented), p_(out_.data()), limit_(p_) {}

  // False when a non-finite float meets the compact form.
  bool write() {
    if (!put_value(root_)) return false;
    while (!frames_.empty()) {
      Frame& f = frames_.back();
      const Json& c = *f.container;
      std::size_t n = c.kind_ == Kind::Array ? c.a_->value.size() : c.o_->value.size();
      if (f.next == n) {
        frames_.pop_back();
        if (indented_) newline();
        put(c.kind_ == Kind::Array ? ']' : '}');
        continue;
      }
      if (f.next > 0) put(',');
      if (indented_) newline();
      const Json* child;
      if (c.kind_ == Kind::Array) {
        child = &c.a_->value[f.next];
      } else {
        const Member& m = c.o_->value[f.next];
        put_string(m.first);
        if (indented_) put(": ", 2); else put(':');
        child = &m.second;
      }
      ++f.next;  // before put_value may push and move the frames
      if (!put_value(*child)) return false;
    }
    return true;
  }

  std::string take() {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    if (done_.empty()) return std::move(out_);
    std::string text;
    text.resize_and_overwrite(done_size_ + out_.size(), [&](char* to, std::size_t size) {
      for (const std::string& chunk : done_) to = std::copy(chunk.begin(), chunk.end(), to);
      std::copy(out_.begin(), out_.end(), to);
      return size;
    });
    return text;
  }

 private:
  struct Frame {
    const Json* container;
    std::size_t next;
  };

  // Scalars and empty containers whole; a non-empty container opens a frame.
  bool put_value(const Json& v) {
    switch (v.kind_) {
      case Kind::Null: put("null", 4); break;
      case Kind::Bool:
        if (v.b_) put("true", 4); else put("false", 5);
        break;
      case Kind::Int: {
        char* p = reserve(24);
        p_ = std::to_chars(p, p + 24, v.i_).ptr;
        break;
      }
      case Kind::Bigint: put(v.s_->value.data(), v.s_->value.size()); break;
      case Kind::Float: return put_float_value(v.f_);
      case Kind::String: put_string(v.s_->value); break;
      case Kind::Array:
      case Kind::Object:
        put(v.kind_ == Kind::Array ? '[' : '{');
        if (v.size() == 0) {
          put(v.kind_ == Kind::Array ? ']' : '}');
        } else {
          frames_.push_back({&v, 0});
        }
        break;
    }
    return true;
  }

  bool put_float_value(double d) {
    if (std::isfinite(d)) {
      p_ = put_float(reserve(32), d);
      return true;
    }
    if (!indented_) return false;
    if (std::isnan(d)) put("NaN", 3);
    else if (d > 0) put("Infinity", 8);
    else put("-Infinity", 9);
    return true;
  }

  void put_string(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char* p = s.data();
    const char* end = p + s.size();
    put('"');
    for (;;) {
      const char* q = plain_run_end(p, end);
      put(p, static_cast<std::size_t>(q - p));
      if (q == end) break;
      unsigned char c = static_cast<unsigned char>(*q);
      char* o = reserve(6);
      *o++ = '\\';
      switch (c) {
        case '"': *o++ = '"'; break;
        case '\\': *o++ = '\\'; break;
        case '\b': *o++ = 'b'; break;
        case '\f': *o++ = 'f'; break;
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        default:
          std::memcpy(o, "u00", 3);
          o[3] = kHex[c >> 4];
          o[4] = kHex[c & 0xF];
          o += 5;
          break;
      }
      p_ = o;
      p = q + 1;
    }
    put('"');
  }

  void newline() {
    std::size_t width = 2 * frames_.size();
    char* o = reserve(width + 1);
    *o++ = '\n';
    std::memset(o, ' ', width);
    p_ = o + width;
  }

  // Room for n more bytes at the cursor, which it returns.
  char* reserve(std::size_t n) {
    if (static_cast<std::size_t>(limit_ - p_) < n) grow(n);
    return p_;
  }

  // A text grows by doubling while it is small. A large text goes on in
  // fresh chunks instead, joined once at the end: copying the text at each
  // doubling, into ever fresh pages, would cost more than writing it.
  void grow(std::size_t n) {
    static constexpr std::size_t kChunkFrom = 64 * 1024;
    static constexpr std::size_t kChunkMax = 4 * 1024 * 1024;
    std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    std::size_t want;
    out_.resize(used);  // the bytes past `used` are scratch: none to keep
    if (used >= kChunkFrom) {
      done_size_ += used;
      done_.push_back(std::move(out_));
      out_ = std::string();
      used = 0;
      want = std::max(n, std::clamp(done_size_, kChunkFrom, kChunkMax));
    } else {
      want = std::max(2 * used, used + n + 256);
    }
    out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
    p_ = out_.data() + used;
    limit_ = out_.data() + out_.size();
  }

  void put(char c) { *reserve(1) = c, ++p_; }
  void put(const char* s, std::size_t n) {
    std::memcpy(reserve(n), s, n);
    p_ += n;
  }

  const Json& root_;
  bool indented_;
  std::string out_;  // the text, or the chunk being written of a large one
  std::vector<std::string> done_;  // a large text's full chunks, in order
  std::size_t done_size_ = 0;
  char* p_;
  char* limit_;
  std::vector<Frame> frames_;
};

std::expected<std::string, std::string> Json::write() const {
  Writer w(*this, false);
  if (!w.write()) return std::unexpected(std::string(kNonFinite));
  return w.take();
}

std::string Json::dump() const {
  Writer w(*this, false);
  if (!w.write()) throw std::invalid_argument(kNonFinite);
  return w.take();
}

std::string Json::write_indented() const {
  Writer w(*this, true);
  bool ok = w.write();
  assert(ok);
  (void)ok;
  return w.take();
}

std::string Json::float_text(double d) {
  assert(std::isfinite(d));
  char buf[32];
  return std::string(buf, put_float(buf, d));
}

}  // namespace vey
