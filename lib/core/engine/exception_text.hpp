// The printed form of a caught failure, for results and log lines.
#pragma once

#include <exception>
#include <string>

namespace vey {

// what() of a std::exception, "unknown exception" for anything else.
inline std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vey
