// Strict object schemas for tools: every property required, no other
// property allowed. Pure functions over JSON values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace vey::Jsonschema {

// For a JSON object whose first "type" member is exactly "object": the same
// schema with, in front, "required" (the names of its "properties" in order,
// then the names it already required that are not among them, each once) and
// "additionalProperties" false, followed by every other member in its order
// (earlier "required" and "additionalProperties" members dropped). Nested
// schemas are kept as they are. Any other value comes back unchanged.
Json to_strict_object_schema(const Json& schema);

// The members without those named `key`.
Json::Object assoc_remove(std::string_view key, const Json::Object& members);
// The value of the first member named `key`, or `fallback`.
Json assoc_find(const Json& fallback, std::string_view key, const Json::Object& members);
// The member names of an object, in order; none for any other value.
std::vector<std::string> property_keys_of(const Json& value);
// The string elements of an array, in order; none for any other value.
std::vector<std::string> existing_required_keys(const Json& value);
// `property_keys`, then the names of `earlier` not among them, each name once,
// in first-seen order.
std::vector<std::string> union_required(const std::vector<std::string>& earlier,
                                        const std::vector<std::string>& property_keys);

}  // namespace vey::Jsonschema
