/*
 * Tests JSON values against schema keywords, and configuration values against fixed rules, and
 * reports the first failure as a value. A schema check looks up its keyword and passes if it finds
 * nothing usable. validate_value runs these checks in order, and validate_tool_input applies it to
 * the whole value and then to the members. Configuration checks answer with plain text. The
 * functions ending in _result wrap either sort of failure as Invalid_input.
 */
#include "core/engine/validation.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <span>
#include <string_view>
#include <variant>

#include "platform/text.hpp"

namespace vey::Validation {
namespace {

using Path = std::vector<std::string>;

check_result fail(const Path& path, std::string message) {
  return std::unexpected(validation_error{path, std::move(message)});
}

// The names of the "type" keyword a value satisfies, most specific first.
std::span<const std::string_view> kinds_of(const Json& value) {
  // The arrays are static because the returned span only points at them; ordinary locals would
  // leave it dangling.
  static constexpr std::array<std::string_view, 1> null_k{"null"};
  static constexpr std::array<std::string_view, 1> bool_k{"boolean"};
  // An integer satisfies both names, so 3 passes "type": "integer" and "type": "number". A value
  // of kind Float passes "number" alone.
  static constexpr std::array<std::string_view, 2> int_k{"integer", "number"};
  static constexpr std::array<std::string_view, 1> float_k{"number"};
  static constexpr std::array<std::string_view, 1> string_k{"string"};
  static constexpr std::array<std::string_view, 1> array_k{"array"};
  static constexpr std::array<std::string_view, 1> object_k{"object"};
  switch (value.kind()) {
    case Json::Kind::Null: return null_k;
    case Json::Kind::Bool: return bool_k;
    case Json::Kind::Int:
    case Json::Kind::Bigint: return int_k;
    case Json::Kind::Float: return float_k;
    case Json::Kind::String: return string_k;
    case Json::Kind::Array: return array_k;
    case Json::Kind::Object: return object_k;
  }
  return null_k;
}

// The pointer leads into `schema` and is good only while that lives. A schema that is not an
// object has no keywords and so restricts nothing.
const Json* keyword(const Json& schema, std::string_view name) {
  return schema.is_object() ? schema.find(name) : nullptr;
}

// A keyword of the wrong kind, such as "minimum": "5", gives none, and the check that asked for it
// passes.
std::optional<double> number_keyword(const Json& schema, std::string_view name) {
  const Json* k = keyword(schema, name);
  return k ? json_to_float(*k) : std::nullopt;
}

std::optional<std::int64_t> int_keyword(const Json& schema, std::string_view name) {
  const Json* k = keyword(schema, name);
  return k ? json_to_int(*k) : std::nullopt;
}

text_result text_fail(std::string message) { return std::unexpected(std::move(message)); }

Result<void> as_invalid_input(text_result r) {
  if (r) return {};
  return std::unexpected(Types::error_category::Invalid_input{std::move(r.error())});
}

// The first failure of `checks`, evaluated in order.
template <class... Checks>
text_result first_failure(const Checks&... checks) {
  // Starts as success. The fold below copies a check into it only while it still holds success, so
  // the first failure stays. The checks arrive as finished results: this picks among them and
  // skips no work, so a check that may run only after another has passed cannot be given here.
  text_result out;
  ((out ? (void)(out = checks) : (void)0), ...);
  return out;
}

}  // namespace

// --- Pieces -----------------------------------------------------------------------------

std::optional<Json::Array> json_to_list(const Json& json) {
  if (!json.is_array()) return std::nullopt;
  return json.as_array();
}

std::optional<Json::Object> json_to_assoc(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  return json.as_object();
}

std::optional<std::string> json_to_string(const Json& json) {
  if (!json.is_string()) return std::nullopt;
  return json.as_string();
}

std::optional<std::int64_t> json_to_int(const Json& json) {
  if (!json.is_int()) return std::nullopt;
  return json.as_int();
}

std::optional<double> json_to_float(const Json& json) {
  if (!json.is_number()) return std::nullopt;
  return json.number_as_double();
}

double numeric_value(const Json& json) { return json.is_number() ? json.number_as_double() : 0.0; }

std::int64_t container_length(const Json& json) {
  // Bytes are counted, not characters: "é" in UTF-8 has length 2.
  if (json.is_string()) return static_cast<std::int64_t>(json.as_string().size());
  if (json.is_array()) return static_cast<std::int64_t>(json.as_array().size());
  return 0;
}

check_result check_type(const Json& schema, const Json& value, const Path& path) {
  const Json* t = keyword(schema, "type");
  // A list of type names, as in "type": ["string", "null"], is not a string and so is not checked
  // at all.
  if (!t || !t->is_string()) return {};
  auto kinds = kinds_of(value);
  for (std::string_view k : kinds) {
    if (k == t->as_string()) return {};
  }
  // All names of the value's kind are listed: 3 against "string" gives "expected string, got
  // integer/number". A type name that kinds_of does not know matches no value and ends here too.
  return fail(path, fmt::format("expected {}, got {}", t->as_string(), fmt::join(kinds, "/")));
}

check_result check_enum(const Json& schema, const Json& value, const Path& path) {
  const Json* e = keyword(schema, "enum");
  // An empty list counts as no restriction instead of refusing every value.
  if (!e || !e->is_array() || e->as_array().empty()) return {};
  for (const Json& allowed : e->as_array()) {
    if (allowed == value) return {};
  }
  return fail(path, "value not in enum");
}

check_result check_minimum(const Json& schema, const Json& value, const Path& path) {
  auto m = number_keyword(schema, "minimum");
  // Equality passes, so the bound is inclusive. A value that is not a number is compared as 0.0:
  // it fails "minimum": 1 but passes "minimum": 0.
  if (!m || numeric_value(value) >= *m) return {};
  return fail(path, "value below minimum " + Text::format_g(*m));
}

check_result check_maximum(const Json& schema, const Json& value, const Path& path) {
  auto m = number_keyword(schema, "maximum");
  if (!m || numeric_value(value) <= *m) return {};
  return fail(path, "value above maximum " + Text::format_g(*m));
}

check_result check_min_length(const Json& schema, const Json& value, const Path& path) {
  auto n = int_keyword(schema, "minLength");
  std::int64_t length = container_length(value);
  // A number, object, boolean or null has length 0 here, so it fails "minLength": 1. The string
  // "abc" under "minLength": 5 gives "length 3 below minLength 5".
  if (!n || length >= *n) return {};
  return fail(path, fmt::format("length {} below minLength {}", length, *n));
}

check_result check_max_length(const Json& schema, const Json& value, const Path& path) {
  auto n = int_keyword(schema, "maxLength");
  std::int64_t length = container_length(value);
  if (!n || length <= *n) return {};
  return fail(path, fmt::format("length {} above maxLength {}", length, *n));
}

// --- Schema checks ------------------------------------------------------------------------

check_result validate_value(const Json& schema, const Json& value, const Path& path) {
  // The type check has to come first, because later checks read a value of another kind as 0.
  // Under "type": "integer" with "minimum": 1, the string "abc" is thus reported as a wrong type
  // and not as below the minimum. A check added to this list needs the same signature as the
  // others.
  for (auto check : {check_type, check_enum, check_minimum, check_maximum, check_min_length,
                     check_max_length}) {
    if (auto r = check(schema, value, path); !r) return r;
  }
  return {};
}

check_result validate_tool_input(const Json& schema, const Json& value) {
  if (auto r = validate_value(schema, value, {}); !r) return r;
  // A value that is not an object and passed the checks above is accepted here, even if the schema
  // has "required"; only "type": "object" refuses it.
  if (!value.is_object()) return {};

  // All missing names are gathered before failing, so one message can read "missing required
  // fields: a, b".
  std::vector<std::string> missing;
  if (const Json* req = keyword(schema, "required"); req && req->is_array()) {
    for (const Json& name : req->as_array()) {
      // Only presence counts: a member whose value is null is not missing. Entries that are not
      // strings are passed over.
      if (name.is_string() && !value.find(name.as_string())) missing.push_back(name.as_string());
    }
  }
  if (!missing.empty()) {
    return fail({"required"}, fmt::format("missing required fields: {}", fmt::join(missing, ", ")));
  }

  const Json* props = keyword(schema, "properties");
  if (!props || !props->is_object()) return {};
  // The loop follows the members of the value, not those of the schema. An absent optional member
  // is thus never checked, and a member that "properties" does not describe is accepted.
  for (const auto& [key, field] : value.as_object()) {
    const Json* field_schema = props->find(key);
    if (!field_schema) continue;
    // Calling validate_value and not validate_tool_input is what keeps the checking one level
    // deep: "required" and "properties" inside a member's schema have no effect.
    if (auto r = validate_value(*field_schema, field, {key}); !r) return r;
  }
  return {};
}

Result<void> validate_tool_input_result(const Json& schema, const Json& value) {
  auto r = validate_tool_input(schema, value);
  if (r) return {};
  return std::unexpected(Types::error_category::Invalid_input{string_of_validation_error(r.error())});
}

std::string string_of_validation_error(const validation_error& error) {
  std::string path;
  // Each key gets a slash in front, so the path {"city"} reads "at /city: ...", and an empty path
  // leaves "at : ...". Keys are not escaped.
  for (const std::string& key : error.path) {
    path += '/';
    path += key;
  }
  return fmt::format("at {}: {}", path, error.message);
}

// --- Configuration checks -----------------------------------------------------------------

text_result check_positive_int(std::string_view name, std::int64_t n) {
  if (n > 0) return {};
  return text_fail(fmt::format("{}: must be > 0 (got {})", name, n));
}

text_result check_non_negative_float(std::string_view name, double x) {
  // The test is for the accepted case because every ordered comparison with NaN is false. Testing
  // x < 0.0 for failure would let NaN through. Positive infinity passes.
  if (x >= 0.0) return {};
  return text_fail(fmt::format("{}: must be >= 0 (got {})", name, Text::format_g(x)));
}

text_result validate_event_bus(const Types::event_bus_config& config) {
  return check_positive_int("event_bus.buffer_capacity", config.buffer_capacity);
}

// The two times may be 0, while the batch size must be at least 1.
text_result validate_shutdown(const Types::shutdown_config& config) {
  return first_failure(check_non_negative_float("shutdown.drain_timeout", config.drain_timeout),
                       check_non_negative_float("shutdown.cancel_grace_period",
                                                config.cancel_grace_period),
                       check_positive_int("shutdown.flush_batch_size", config.flush_batch_size));
}

text_result validate_resource_quota(const Types::resource_quota& quota) {
  return first_failure(
      check_positive_int("default_quota.max_concurrent_tasks", quota.max_concurrent_tasks),
      check_positive_int("default_quota.max_concurrent_tools_per_agent",
                         quota.max_concurrent_tools_per_agent));
}

text_result validate_eval_limits(const Types::eval_limits& limits) {
  return first_failure(check_positive_int("eval_limits.max_depth", limits.max_depth),
                       check_positive_int("eval_limits.max_node_visits", limits.max_node_visits));
}

text_result validate_llm_provider(std::string_view id, const Types::llm_provider_config& provider) {
  using P = Types::llm_provider_config;
  // get_if yields null when another alternative is held, so an entry that is neither of the two
  // kinds tested here falls through to success. The id serves only to name the entry in the
  // message.
  if (const auto* o = std::get_if<P::Openai>(&provider); o && o->api_key.empty()) {
    return text_fail(fmt::format("llm_providers[{}] (openai): api_key must not be empty", id));
  }
  if (const auto* a = std::get_if<P::Anthropic>(&provider); a && a->api_key.empty()) {
    return text_fail(fmt::format("llm_providers[{}] (anthropic): api_key must not be empty", id));
  }
  return {};
}

text_result validate_runtime_config(const Types::runtime_config& config) {
  text_result out = first_failure(validate_event_bus(config.event_bus),
                                  validate_shutdown(config.shutdown),
                                  validate_resource_quota(config.default_quota),
                                  validate_eval_limits(config.eval_limits));
  // The persistence path and the providers are looked at only once the fixed sections have passed.
  if (!out) return out;
  const auto& sqlite = std::get<Types::persistence_config::Sqlite>(config.persistence);
  if (sqlite.path.empty()) return text_fail("persistence: sqlite path must not be empty");
  for (const auto& [id, provider] : config.llm_providers) {
    if (auto r = validate_llm_provider(id, provider); !r) return r;
  }
  return {};
}

Result<void> validate_runtime_config_result(const Types::runtime_config& config) {
  return as_invalid_input(validate_runtime_config(config));
}

text_result validate_temperature(double t) {
  // For a finite t the difference is exactly 0. For NaN and both infinities it is NaN, which
  // compares unequal to 0.0. This has to precede the bounds, since NaN is neither below one nor
  // above the other and would pass both.
  if (t - t != 0.0) return text_fail("model.temperature: must be a finite number");
  // Both bounds are themselves allowed: 0.0 and 2.0 pass, 2.1 does not.
  if (t < kMinTemperature) {
    return text_fail(fmt::format("model.temperature: must be >= {} (got {})", Text::format_g(kMinTemperature), Text::format_g(t)));
  }
  if (t > kMaxTemperature) {
    return text_fail(fmt::format("model.temperature: must be <= {} (got {})", Text::format_g(kMaxTemperature), Text::format_g(t)));
  }
  return {};
}

Result<void> validate_temperature_result(double t) { return as_invalid_input(validate_temperature(t)); }

}  // namespace vey::Validation
