#include "platform/text.hpp"

#include <cmath>

#include <fmt/format.h>

namespace vey::Text {

std::string_view trim_left(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trim_right(std::string_view s, std::string_view set) {
  const auto last = s.find_last_not_of(set);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

std::string_view trim(std::string_view s, std::string_view set) { return trim_right(trim_left(s, set), set); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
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
    throw;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string format_g(double x) {
  if (std::isnan(x)) return "nan";
  return fmt::format("{:g}", x);
}

}  // namespace vey::Text
