// The blacklist of the shell tool: 31 named patterns of forbidden command
// lines. Compiled once on first use; immutable afterwards, so any thread may
// call these functions.
#pragma once

#include <string>
#include <vector>

#include "platform/regex.hpp"

namespace vey::Bash_blacklist {

struct rule {
  std::string name;
  Regex pattern;  // case-sensitive, in the system's dialect
  std::string reason;
};

// The 31 rules, in table order.
const std::vector<rule>& rules();

// The rules whose pattern is found anywhere in the argv joined with single
// blanks, in table order.
std::vector<rule> matches(const std::vector<std::string>& argv);
std::vector<std::string> names_of(const std::vector<rule>& rules);

}  // namespace vey::Bash_blacklist
