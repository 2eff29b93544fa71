// The catch-alls of the interface. Nothing else in lib/ffi catches `...`:
// every exported function, the worker's loop and the top of a worker thread
// reach their catch-all through these two helpers.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/fiber.hpp"
#include "platform/text.hpp"

namespace vey::Vey_capi {

template <class F>
using captured = std::expected<std::invoke_result_t<F&>, std::string>;

// Runs f and answers its value, or the printed text of what it raised.
// Cancelled and Stream_cancelled pass through: they are control, not failures.
template <class F>
captured<F> capture(F&& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    return std::unexpected(Text::current_exception_text());
  }
}

// Like capture, but control exceptions become failures too ("cancelled",
// "stream cancelled"). Only where nothing may pass: the C boundary and the
// top of a worker thread.
template <class F>
captured<F> capture_all(F&& f) noexcept {
  try {
    return capture(std::forward<F>(f));
  } catch (...) {
    return std::unexpected(Text::current_exception_text());
  }
}

}  // namespace vey::Vey_capi
