// Small text helpers shared by every layer: trimming, ASCII case folding, the
// printed form of a caught exception and of a %g number. Pure functions,
// callable from any thread.
//
// Trimming comes in named variants because the callers' rules differ in which
// bytes count as white space; a caller picks the variant its format fixes.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vey::Text {

// Blank, tab, line feed, form feed, carriage return.
inline constexpr std::string_view kBlanks = " \t\n\f\r";
// kBlanks and the vertical tab: what C's isspace counts in the "C" locale.
inline constexpr std::string_view kCSpace = " \t\n\v\f\r";

// `s` without the leading and trailing bytes found in `set`.
std::string_view trim(std::string_view s, std::string_view set);
std::string_view trim_left(std::string_view s, std::string_view set);
std::string_view trim_right(std::string_view s, std::string_view set);

// trim with kBlanks: templates, JSON extraction, HTTP message heads, answers.
inline std::string_view trim_blanks(std::string_view s) { return trim(s, kBlanks); }
// trim with kCSpace: stream payloads, plain-HTTP status lines, descriptor lists.
inline std::string_view trim_c_space(std::string_view s) { return trim(s, kCSpace); }

// ASCII letters lower-cased; every other byte unchanged.
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower_ascii(std::string_view s);
// ASCII letters upper-cased; every other byte unchanged.
std::string upper_ascii(std::string_view s);
// Equal but for the case of ASCII letters.
bool iequals_ascii(std::string_view a, std::string_view b);

// The printed form of a caught exception: what() of a std::exception,
// "unknown exception" for anything else.
std::string exception_text(const std::exception_ptr& e);
// The same for the exception being handled; inside a catch handler only.
std::string current_exception_text() noexcept;
// The exception being handled with its type, `std::runtime_error("boom")`;
// only the type's name for one that is no std::exception. Inside a catch
// handler only.
std::string current_exception_with_type();

// `x` as printf's "%g" writes it, but locale-free, and NaN as "nan" whatever
// its sign bit.
std::string format_g(double x);

}  // namespace vey::Text
