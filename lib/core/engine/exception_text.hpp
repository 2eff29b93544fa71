// The older name of Text::exception_text, for code that still includes it.
#pragma once

#include "platform/text.hpp"

namespace vey {

using Text::exception_text;

}  // namespace vey
