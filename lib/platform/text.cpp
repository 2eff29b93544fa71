/*
 * Trims and case-folds text byte by byte, and turns exceptions into text by rethrowing them and
 * letting the handlers sort them. The trimmers return views into the caller's bytes, so a result
 * must not outlive them; the folding functions return strings of their own.
 */
#include "platform/text.hpp"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

namespace vey::Text {

std::string_view trim_left(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_right(std::string_view s, std::string_view set) {
  const auto last = s.find_last_not_of(set);
  // last is an index, so the length is one more: "ab  " gives last = 1 and keeps 2 bytes.
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view set) { return trim_right(trim_left(s, set), set); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // A char argument selects the constexpr overload, so this does not recurse.
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string current_exception_text() noexcept {
  try {
    // With no exception being handled, a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

namespace {

std::string demangled(const std::type_info* type) {
  if (type == nullptr) return "unknown exception";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = (status == 0 && name != nullptr) ? name : type->name();
  // The demangler allocates its result with malloc; text already holds a copy, and free accepts
  // null.
  std::free(name);
  return text;
}

}  // namespace

std::string current_exception_with_type() {
  try {
    throw;
  } catch (const std::exception& e) {
    // typeid of a polymorphic reference yields the thrown object's own type, not std::exception.
    return demangled(&typeid(e)) + "(\"" + e.what() + "\")";
  } catch (...) {
    return demangled(abi::__cxa_current_exception_type());
  }
}

std::string format_g(double x) {
  if (std::isnan(x)) return "nan";
  return fmt::format("{:g}", x);
}

}  // namespace vey::Text
