/*
 * Builds a new schema in which the top-level properties are all required and others are refused.
 * to_strict_object_schema tests the type, gathers names through the two key readers and
 * union_required, then puts the two strict members ahead of those that remain. The helpers accept
 * absent or mistyped members: assoc_find falls back to null, for which the readers give empty
 * lists. No state is shared.
 */
#include "tools/jsonschema.hpp"

#include <unordered_set>
#include <utility>

namespace vey::Jsonschema {

Json::Object assoc_remove(std::string_view key, const Json::Object& members) {
  Json::Object kept;
  kept.reserve(members.size());
  for (const auto& member : members)
    if (member.first != key) kept.push_back(member);
  return kept;
}

Json assoc_find(const Json& fallback, std::string_view key, const Json::Object& members) {
  for (const auto& [name, value] : members)
    if (name == key) return value;
  return fallback;
}

std::vector<std::string> property_keys_of(const Json& value) {
  std::vector<std::string> keys;
  if (!value.is_object()) return keys;
  for (const auto& member : value.as_object()) keys.push_back(member.first);
  return keys;
}

std::vector<std::string> existing_required_keys(const Json& value) {
  std::vector<std::string> keys;
  if (!value.is_array()) return keys;
  for (const auto& element : value.as_array())
    if (element.is_string()) keys.push_back(element.as_string());
  return keys;
}

// The property names are walked first although they are the second parameter, so their order
// leads: earlier [b, z] with properties [a, b] gives [a, b, z].
std::vector<std::string> union_required(const std::vector<std::string>& earlier,
                                        const std::vector<std::string>& property_keys) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&property_keys, &earlier})
    for (const auto& name : *list)
      if (seen.insert(name).second) names.push_back(name);
  return names;
}

Json to_strict_object_schema(const Json& schema) {
  if (!schema.is_object()) return schema;
  const Json::Object& members = schema.as_object();
  const Json type = assoc_find(Json(), "type", members);
  if (!type.is_string() || type.as_string() != "object") return schema;

  const auto required = union_required(existing_required_keys(assoc_find(Json(), "required", members)),
                                        property_keys_of(assoc_find(Json(), "properties", members)));
  Json::Array names(required.begin(), required.end());
  Json::Object strict;
  strict.reserve(members.size() + 2);
  strict.emplace_back("required", Json(std::move(names)));
  strict.emplace_back("additionalProperties", Json(false));
  // Members are moved out of a filtered copy, so the caller's schema stays intact. Dropping the
  // old pair keeps either name from appearing twice.
  for (auto& member : assoc_remove("required", assoc_remove("additionalProperties", members)))
    strict.push_back(std::move(member));
  return Json(std::move(strict));
}

}  // namespace vey::Jsonschema
