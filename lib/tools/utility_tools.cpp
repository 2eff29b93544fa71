/*
 * Implements handlers that compute their answer from the JSON input, the clock or the random
 * source. A handler reads its keys through Input, whose exceptions it lets pass, and wraps the
 * outcome in a Success or, for bad content, an error. Arithmetic runs through Expression_parser, a
 * one-use object whose methods share one read position: calculator trims the text,
 * evaluate_expression parses it, and calculator then refuses results that are not finite.
 * Temperatures are converted by way of Celsius.
 */
#include "tools/utility_tools.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "platform/digest.hpp"
#include "platform/random.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"
#include "tools/text_bytes.hpp"
#include "tools/tool_input.hpp"

namespace vey::Builtin_tools {
namespace {

using H = Types::handler_result;
using E = Types::error_category;

H error(E category, std::string message) { return H::Error{std::move(category), std::move(message), false, {}}; }

// Plain byte comparisons, since std::isspace depends on the locale and is undefined for negative
// char values.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recursive descent over the bytes of an expression:
//   sum     := product (("+" | "-") product)*
//   product := unary (("*" | "/") unary)*
//   unary   := ("+" | "-")* primary
//   primary := number | "(" sum ")"
class Expression_parser {
 public:
  explicit Expression_parser(std::string_view text) : s_(text) {}

  std::optional<double> parse() {
    auto value = sum();
    skip_space();
    // Anything left over is an error, so "1 2" fails although sum has read a valid 1.
    if (!value || pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  // Bounds the recursion, since each "(" adds several stack frames; without it a long run of "("
  // could exhaust the stack.
  static constexpr int kMaxDepth = 256;

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // The next byte after blanks, or 0 at the end.
  char peek() {
    skip_space();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  std::optional<double> sum() {
    auto value = product();
    // Folding each operand in at once makes the operators left-associative: 8 - 3 - 2 gives 5 - 2
    // = 3. A byte that is no operator of this level stays unread for the caller, such as the ")"
    // that primary expects.
    while (value) {
      const char op = peek();
      if (op != '+' && op != '-') break;
      ++pos_;
      auto rhs = product();
      if (!rhs) return std::nullopt;
      *value = op == '+' ? *value + *rhs : *value - *rhs;
    }
    return value;
  }

  std::optional<double> product() {
    auto value = unary();
    while (value) {
      const char op = peek();
      if (op != '*' && op != '/') break;
      ++pos_;
      auto rhs = unary();
      if (!rhs) return std::nullopt;
      *value = op == '*' ? *value * *rhs : *value / *rhs;
    }
    return value;
  }

  std::optional<double> unary() {
    bool negate = false;
    for (char c = peek(); c == '+' || c == '-'; c = peek()) {
      // Flips for each "-", so "--3" is 3 and "-+--3" is -3. The loop takes a run of signs without
      // recursion, so kMaxDepth need not count them.
      negate = negate != (c == '-');
      ++pos_;
    }
    auto value = primary();
    if (value && negate) *value = -*value;
    return value;
  }

  std::optional<double> primary() {
    const char c = peek();
    if (c == '(') {
      // The count goes down only on success; a failure ends the whole parse, so it is not read
      // again.
      if (++depth_ > kMaxDepth) return std::nullopt;
      ++pos_;
      auto value = sum();
      if (!value || peek() != ')') return std::nullopt;
      ++pos_;
      --depth_;
      return value;
    }
    return number();
  }

  // Digits with an optional fraction and exponent, read as one token.
  std::optional<double> number() {
    const std::size_t begin = pos_;
    if (begin >= s_.size() || !(is_digit(s_[begin]) || s_[begin] == '.')) return std::nullopt;
    std::size_t end = begin;
    // Collects the bytes loosely and leaves the judging to from_chars, which must consume them
    // all: "1.2.3" is taken whole, from_chars stops after "1.2" and the parse fails. In "2e-3" the
    // sign right after the "e" joins the token, while in "2-3" it is left as an operator.
    while (end < s_.size()) {
      const char c = s_[end];
      if (is_digit(c) || c == '.') {
        ++end;
      } else if ((c == 'e' || c == 'E') && end + 1 < s_.size()) {
        ++end;
        if (s_[end] == '+' || s_[end] == '-') ++end;
      } else {
        break;
      }
    }
    double value = 0;
    const char* first = s_.data() + begin;
    const char* last = s_.data() + end;
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // A literal outside the range of double, such as 1e999, fails here too and so counts as
    // malformed, not as a non-finite result.
    if (ec != std::errc{} || ptr != last) return std::nullopt;
    pos_ = end;
    return value;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// -0.0 reads as 0.0; other whole numbers are unchanged.
double normalise_whole(double r) {
  // Casting a double outside the range of long long is undefined, so magnitudes from 2^63 up are
  // returned as they are. The trip through an integer is what drops the sign of -0.0, the value of
  // "-0".
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isfinite(r) && std::fabs(r) < kTwo63 && r == std::trunc(r))
    return static_cast<double>(static_cast<long long>(r));
  return r;
}

const char* hex_upper = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

double to_celsius(double v, std::string_view unit) {
  // Units must arrive in upper case. 212 F gives 180 * 5 / 9 = 100; multiplying before dividing
  // keeps such whole results exact.
  if (unit == "F") return ((v - 32) * 5) / 9;
  if (unit == "K") return v - 273.15;
  return v;
}

double from_celsius(double c, std::string_view unit) {
  if (unit == "F") return (c * 9) / 5 + 32;
  if (unit == "K") return c + 273.15;
  return c;
}

}  // namespace

std::expected<double, std::string> evaluate_expression(std::string_view expression) {
  auto value = Expression_parser(expression).parse();
  if (!value) return std::unexpected(std::string("Failed to parse expression"));
  return *value;
}

H calculator(const Json& input, const Cancellation::token&) {
  const std::string text = Input::string_or(input, "expression", "");
  const std::string_view expression = Text::trim_blanks(text);
  if (expression.empty()) return error(E::Invalid_input{"Empty expression"}, "Empty");
  auto value = evaluate_expression(expression);
  if (!value) return error(E::Invalid_input{value.error()}, "Parse error");
  if (!std::isfinite(*value)) return error(E::Invalid_input{"Result is not a finite number"}, "Non-finite result");
  return H::Success{Json(normalise_whole(*value))};
}

H get_time(const Json&, const Cancellation::token&) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return H::Success{Json(fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec))};
}

H echo(const Json& input, const Cancellation::token&) {
  // Tests the optional, not the text, so an empty "text" is echoed as an empty string.
  if (auto text = Input::string_opt(input, "text")) return H::Success{Json(std::move(*text))};
  return H::Success{Json(input.dump())};
}

H generate_uuid(const Json&, const Cancellation::token&) { return H::Success{Json(Uuid::v4())}; }

H hash_text(const Json& input, const Cancellation::token&) {
  const std::string algorithm = Text::lower_ascii(Input::string_or(input, "algorithm", "sha256"));
  const std::string text = Input::string_or(input, "text", "");
  std::string digest;
  if (algorithm == "md5") {
    digest = Digest::md5_hex(text);
  } else if (algorithm == "sha1") {
    digest = Digest::sha1_hex(text);
  } else if (algorithm == "sha512") {
    digest = Digest::sha512_hex(text);
  } else {
    digest = Digest::sha256_hex(text);
  }
  return H::Success{Json::object({{"hash", Json(digest)}, {"algorithm", Json(algorithm)}})};
}

H generate_password(const Json& input, const Cancellation::token&) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*";
  // Clamped while still signed: a length of -1 becomes 4, where casting first would make it huge.
  const auto length = static_cast<std::size_t>(std::clamp<std::int64_t>(Input::int_or(input, "length", 16), 4, 128));
  // 62 covers the 26 + 26 + 10 letters and digits, so the symbols must stay at the end of
  // kAlphabet.
  const std::size_t size = Input::bool_or(input, "include_symbols", true) ? kAlphabet.size() : 62;
  // Bytes at or above the largest multiple of `size` are drawn again, so
  // every character is equally likely.
  const unsigned limit = 256 - 256 % size;
  // With size 70 the limit is 256 - 46 = 210, with 62 it is 256 - 8 = 248.
  std::string password;
  password.reserve(length);
  while (password.size() < length) {
    // The 8 spare bytes make up for skipped ones; when they do not suffice, the outer loop draws
    // more for what is still lacking.
    for (unsigned char b : Random::bytes(length - password.size() + 8)) {
      if (b >= limit) continue;
      password += kAlphabet[b % size];
      if (password.size() == length) break;
    }
  }
  return H::Success{Json(std::move(password))};
}

H string_stats(const Json& input, const Cancellation::token&) {
  const std::string text = Input::string_or(input, "text", "");
  std::int64_t lines = 1;
  std::int64_t words = 0;
  std::size_t start = 0;
  // Runs one step past the last byte so that the final piece is closed too. "a b", a line feed and
  // "c" close pieces at 1, 3 and 5, giving 3 words and 2 lines; an empty text gives 0 words and 1
  // line.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '\n') ++lines;
    if (i == text.size() || text[i] == ' ' || text[i] == '\n') {
      if (!Text::trim_blanks(std::string_view(text).substr(start, i - start)).empty()) ++words;
      start = i + 1;
    }
  }
  return H::Success{Json::object({{"characters", Json(static_cast<std::int64_t>(text.size()))},
                                  {"words", Json(words)},
                                  {"lines", Json(lines)}})};
}

H json_format(const Json& input, const Cancellation::token&) {
  auto parsed = Json::parse(Input::string_or(input, "json", "{}"));
  if (!parsed) return error(E::Invalid_input{"Invalid JSON: " + parsed.error()}, parsed.error());
  return H::Success{Json(parsed->write_indented())};
}

H convert_temperature(const Json& input, const Cancellation::token&) {
  // Read through member because integers and floats are both accepted and another type must not
  // throw.
  const Json* raw = Input::member(input, "value");
  const double value = (raw != nullptr && raw->is_number()) ? raw->number_as_double() : 0.0;
  const std::string from = Text::upper_ascii(Input::string_or(input, "from", "C"));
  const std::string to = Text::upper_ascii(Input::string_or(input, "to", "F"));
  return H::Success{Json::object({{"value", Json(from_celsius(to_celsius(value, from), to))},
                                  {"unit", Json(to)},
                                  {"original_value", Json(value)},
                                  {"original_unit", Json(from)}})};
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a negative char would make c >> 4 a negative index into hex_upper. The UTF-8
  // bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex_upper[c >> 4];
      out += hex_upper[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Both digits must lie inside the text; a "%" too near the end, as in "50%", is copied as it
    // is. "%41+b" gives "A b".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      out += (hi >= 0 && lo >= 0) ? static_cast<char>(hi * 16 + lo) : '%';
      i += 3;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
      ++i;
    }
  }
  return out;
}

H url_encode(const Json& input, const Cancellation::token&) {
  const std::string text = Input::string_or(input, "text", "");
  const bool decode = Input::bool_or(input, "decode", false);
  return H::Success{Json(decode ? percent_decode(text) : percent_encode(text))};
}

}  // namespace vey::Builtin_tools
