/*
 * Generates a reader, a writer and a schema for each record from one shared list of fields. The
 * reader walks the JSON members once, lets read_as convert each value whose key matches, and notes
 * per field whether that went well. Only after the walk are the notes turned into one failure or
 * the finished record. The writer and the schema walk the fields instead of the members.
 */
#include "tools/tool_inputs.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace vey::Builtin_tools {
namespace {

// nullopt stands for a wrong JSON type. There is no general body, so a field type without its own
// specialisation fails to build.
template <class T>
std::optional<T> read_as(const Json& v);

template <>
std::optional<std::string> read_as(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}
template <>
std::optional<std::int64_t> read_as(const Json& v) {
  if (!v.is_int()) return std::nullopt;
  return v.as_int();
}
template <>
std::optional<bool> read_as(const Json& v) {
  if (!v.is_bool()) return std::nullopt;
  return v.as_bool();
}
template <>
std::optional<double> read_as(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.number_as_double();
}

template <class T>
constexpr const char* schema_type();
template <>
constexpr const char* schema_type<std::string>() { return "string"; }
template <>
constexpr const char* schema_type<std::int64_t>() { return "integer"; }
template <>
constexpr const char* schema_type<bool>() { return "boolean"; }
template <>
constexpr const char* schema_type<double>() { return "number"; }

// Holds pointers, not copies: key and type come from string literals, which outlive every use.
struct field_info {
  const char* key;
  const char* type;
};

Json make_schema(std::vector<field_info> fields) {
  // Puts the last declared field first in both lists: path, offset, limit becomes limit, offset,
  // path.
  std::reverse(fields.begin(), fields.end());
  Json properties = Json::object();
  Json required = Json::array();
  for (const field_info& f : fields) {
    properties.push_back(f.key, Json::object({{"type", Json(f.type)}}));
    required.push_back(Json(f.key));
  }
  return Json::object({{"type", Json("object")}, {"properties", properties}, {"required", required}});
}

}  // namespace

// Reader: every field carries a state (read or failed); a field without
// default starts failed. The last declared failing field names the failure by
// its field name, which may differ from its JSON key ("from_" for "from").
#define VEY_READ_MEMBER_REQ(type, name, key) VEY_READ_MEMBER(type, name, key)
#define VEY_READ_MEMBER_OPT(type, name, key, dflt) VEY_READ_MEMBER(type, name, key)
// A match of the wrong type sets the state back to false, so the last member of a repeated key
// decides: {"text":"a","text":1} fails although "a" was read. A null is a wrong type here, even
// for a field with a default.
#define VEY_READ_MEMBER(type, name, key)             \
  if (member_key == key) {                           \
    if (auto read = read_as<type>(member_value)) {   \
      value.name = std::move(*read);                 \
      ok_##name = true;                              \
    } else {                                         \
      ok_##name = false;                             \
    }                                                \
  }
#define VEY_STATE_REQ(type, name, key) bool ok_##name = false;
// Starts true because an absent key leaves the default already in the record.
#define VEY_STATE_OPT(type, name, key, dflt) bool ok_##name = true;
// There is no early exit, so a later failing field overwrites an earlier one. With "query" missing
// and "max_results" a string, the failure names max_results.
#define VEY_CHECK_REQ(type, name, key) \
  if (!ok_##name) failure = #name;
#define VEY_CHECK_OPT(type, name, key, dflt) VEY_CHECK_REQ(type, name, key)
#define VEY_WRITE_REQ(type, name, key) out.push_back(key, Json(value.name));
// type(dflt) turns a literal such as "sha256" into a std::string before comparing. Leaving the
// field out loses nothing, since the reader starts from the same default.
#define VEY_WRITE_OPT(type, name, key, dflt) \
  if (value.name != type(dflt)) out.push_back(key, Json(value.name));
#define VEY_INFO_REQ(type, name, key) field_info{key, schema_type<type>()},
#define VEY_INFO_OPT(type, name, key, dflt) VEY_INFO_REQ(type, name, key)

// The record and the states stand outside the member loop because they gather results over all
// members. The schema is built on the first call and then shared; the language makes that
// initialisation thread-safe.
#define VEY_TOOL_INPUT_DEFINE(record)                                     \
  std::expected<record, std::string> record##_of_json(const Json& json) {         \
    const std::string name = "Builtin_tools." #record;                            \
    if (!json.is_object()) return std::unexpected(name);                          \
    record value{};                                                               \
    VEY_FIELDS_##record(VEY_STATE_REQ, VEY_STATE_OPT)                             \
    for (const auto& [member_key, member_value] : json.as_object()) {             \
      VEY_FIELDS_##record(VEY_READ_MEMBER_REQ, VEY_READ_MEMBER_OPT)               \
    }                                                                             \
    const char* failure = nullptr;                                                \
    VEY_FIELDS_##record(VEY_CHECK_REQ, VEY_CHECK_OPT)                             \
    if (failure != nullptr) return std::unexpected(name + "." + failure);         \
    return value;                                                                 \
  }                                                                               \
  Json record##_to_json(const record& value) {                                    \
    Json out = Json::object();                                                    \
    VEY_FIELDS_##record(VEY_WRITE_REQ, VEY_WRITE_OPT)                             \
    return out;                                                                   \
  }                                                                               \
  const Json& record##_schema() {                                                 \
    static const Json schema = make_schema({VEY_FIELDS_##record(VEY_INFO_REQ, VEY_INFO_OPT)}); \
    return schema;                                                                \
  }

VEY_TOOL_INPUTS(VEY_TOOL_INPUT_DEFINE)

}  // namespace vey::Builtin_tools
