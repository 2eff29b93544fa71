// Helpers shared by the HTTP clients (internal to lib/providers).
#pragma once

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/fiber.hpp"

namespace vey::http_common {

using Steady = std::chrono::steady_clock;

// `seconds` after `from`: NaN, zero and negative values give `from` (already
// passed); huge values are capped so that no duration overflows.
inline Steady::time_point after(Steady::time_point from, double seconds) {
  return from + std::chrono::duration_cast<Steady::duration>(duration_from_seconds(seconds));
}

// Milliseconds to wait before looking again: until the deadline, at most `slice_ms`.
inline int wait_ms(Steady::time_point deadline, int slice_ms) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, slice_ms));
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters (header names).
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace vey::http_common
