#include "runtime/runtime_seams.hpp"

#include "tools/bash_policy.hpp"

namespace vey::Runtime::seams {

std::shared_ptr<const Bash_policy::t> default_bash_policy() {
  static const auto coder = std::make_shared<const Bash_policy::t>(Bash_policy::coder());
  return coder;
}


}  // namespace vey::Runtime::seams
