#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vey {
namespace {

struct Trim_case {
  std::string text;
  std::string blanks;   // trim_blanks
  std::string c_space;  // trim_c_space
};

// The two sets differ only in the vertical tab; nothing inside is touched.
TEST(Utf8, WellFormedText) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // U+FFFF, U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xFF\xFE", false},
      {"\x80", false},                  // a continuation byte first
      {"\xC3", false},                  // cut short
      {"\xE2\x82", false},
      {"\xC3\x28", false},              // not a continuation
      {"\xC0\xAF", false},              // overlong
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(Utf8::is_valid(text), valid) << testing::PrintToString(text);
}

TEST(Text, TrimVariants) {
  const Trim_case cases[] = {
      {"", "", ""},
      {" \t\n\f\r", "", ""},
      {"\v a b \v", "\v a b \v", "a b"},
      {"\r\n x\ty \f", "x\ty", "x\ty"},
      {"x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text::trim_blanks(c.text), c.blanks) << testing::PrintToString(c.text);
    EXPECT_EQ(Text::trim_c_space(c.text), c.c_space) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(Text::trim_left("  a  ", " "), "a  ");
  EXPECT_EQ(Text::trim_right("  a  ", " "), "  a");
  EXPECT_EQ(Text::trim_right("    ", " "), "");
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(Text::lower_ascii("Transfer-ENCODING: Chunked \xC3\x89"), "transfer-encoding: chunked \xC3\x89");
  EXPECT_EQ(Text::upper_ascii("sha256 \xC3\xA9z"), "SHA256 \xC3\xA9Z");
  EXPECT_TRUE(Text::iequals_ascii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(Text::iequals_ascii("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(Text::iequals_ascii("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
}

// Full folding: some characters fold to several, and case variants that
// differ in length meet.
TEST(Unicode, FoldsCaseFully) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Plain ASCII, 42!", "plain ascii, 42!"},
      {"Stra\xC3\x9F" "e STRASSE \xE1\xBA\x9E", "strasse strasse ss"},       // ß, ẞ
      {"\xCE\xA3\xCF\x83\xCF\x82", "\xCF\x83\xCF\x83\xCF\x83"},        // Σσς
      {"\xE2\x84\xAA \xC5\xBF", "k s"},                                   // Kelvin sign, long s
      {"\xC4\xB0", "i\xCC\x87"},                                           // İ: i and a combining dot
      {"\xD0\x94\xD0\x9E\xD0\x9C", "\xD0\xB4\xD0\xBE\xD0\xBC"},        // ДОМ
      {"\xEF\xAC\x80", "ff"},                                              // the ff ligature
      {"\xE6\x96\x87\xC2\xA0", "\xE6\x96\x87\xC2\xA0"},                  // no case, no-break space kept
      {std::string("a\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(Unicode::fold_case(text), folded) << testing::PrintToString(text);
}

TEST(Text, ExceptionText) {
  EXPECT_EQ(Text::exception_text(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(Text::exception_text(std::make_exception_ptr(42)), "unknown exception");
  try {
    throw 7;
  } catch (...) {
    EXPECT_EQ(Text::current_exception_text(), "unknown exception");
    EXPECT_EQ(Text::current_exception_with_type(), "int");
  }
  try {
    throw std::invalid_argument("bad");
  } catch (...) {
    EXPECT_EQ(Text::current_exception_with_type(), "std::invalid_argument(\"bad\")");
  }
}

// NaN prints as "nan" whichever its sign bit; the rest as %g does.
TEST(Text, FormatG) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Text::format_g(nan), "nan");
  EXPECT_EQ(Text::format_g(std::copysign(nan, -1.0)), "nan");
  EXPECT_EQ(Text::format_g(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(Text::format_g(0.5), "0.5");
  EXPECT_EQ(Text::format_g(-3.0), "-3");
  EXPECT_EQ(Text::format_g(1e20), "1e+20");
}

}  // namespace
}  // namespace vey
