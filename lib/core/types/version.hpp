// The library's version text.
#pragma once

#include <string_view>

namespace vey::Version {

inline constexpr std::string_view version = "0.9.1-beta.20260811";

}  // namespace vey::Version
