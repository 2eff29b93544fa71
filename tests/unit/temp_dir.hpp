// A directory of a test's own under /tmp; its fixture removes it, with what
// it holds, in TearDown.
#pragma once

#include <stdlib.h>

#include <string>

namespace vey::test {

// A new empty directory /tmp/<prefix>_XXXXXX; "" when it cannot be made.
inline std::string fresh_dir(const std::string& prefix) {
  std::string name = "/tmp/" + prefix + "_XXXXXX";
  return ::mkdtemp(name.data()) != nullptr ? name : std::string();
}

}  // namespace vey::test
