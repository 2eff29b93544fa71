// Builds the text of a JSON object from a complete set of members, with one
// member replaced or left out, for tables of cases on one record.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

namespace vey::Types::testing {

using Member_text = std::pair<std::string, std::string>;  // key, JSON text

// The object of `members` in order, with the member `key` given the value
// `value`, or left out when `value` is empty.
inline std::string object_with(std::initializer_list<Member_text> members, const std::string& key,
                               const std::string& value) {
  std::string text = "{";
  for (const auto& [k, v] : members) {
    if (key == k && value.empty()) continue;
    if (text.size() > 1) text += ',';
    text += '"' + k + "\":" + (key == k ? value : v);
  }
  return text + "}";
}

}  // namespace vey::Types::testing
