// The shared part of a JSON value, for the value's own implementation files
// only (json.cpp, json_read.cpp, json_write.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include "platform/json.hpp"

namespace vey {

template <class T>
struct Json::Rep {
  template <class... A>
  explicit Rep(A&&... args) : value(std::forward<A>(args)...) {}

  // Values holding this part. Held alone (1), the part may change in place.
  std::atomic<std::size_t> refs{1};
  T value;

  bool shared() const noexcept { return refs.load(std::memory_order_acquire) != 1; }
  void retain() noexcept { refs.fetch_add(1, std::memory_order_relaxed); }
  // True when the caller held the last reference and must delete the part.
  // A sole holder needs no atomic write: nobody else can copy from it.
  bool release() noexcept {
    return !shared() || refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }
};

}  // namespace vey
