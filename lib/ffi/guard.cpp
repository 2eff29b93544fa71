/*
 * Rethrows the exception in flight to read its text; with none, `throw;` ends the process.
 */
#include "ffi/guard.hpp"

#include <exception>

namespace vey::Vey_capi {

std::string current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vey::Vey_capi
