// Deadline helpers shared by the two HTTP clients: Http_timeout here and
// Http_client in lib/providers.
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

}  // namespace vey::http_common
