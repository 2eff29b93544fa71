// Checks of tool inputs and outputs against a small JSON-schema subset, of a
// runtime configuration before a runtime starts, and of a model temperature.
//
// Every check is a pure function of its arguments: it logs and publishes
// nothing and may be called from any thread. No check fails by exception;
// a schema or value of an unexpected JSON kind only makes the keyword in
// question count as absent.
//
// Schema keywords understood (each ignored when of another JSON kind):
//   "type" (string), "enum" (non-empty array), "minimum"/"maximum" (number),
//   "minLength"/"maxLength" (integer; bytes of a string, elements of an array,
//   0 for anything else) on every checked value; "required" (array, string
//   entries) and "properties" (object) on the top-level object only, so
//   validation goes one level deep.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/config.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey::Validation {

// The first failure of a schema check. `path`: the keys leading to the failing
// value, outermost first; empty for the value itself.
struct validation_error {
  std::vector<std::string> path;
  std::string message;
  bool operator==(const validation_error&) const = default;
};

// Ok, or the first failure.
using check_result = std::expected<void, validation_error>;
// Ok, or the failure's text.
using text_result = std::expected<void, std::string>;

// Bounds of a model temperature.
inline constexpr double kMinTemperature = 0.0;
inline constexpr double kMaxTemperature = 2.0;

// --- Schema checks --------------------------------------------------------------------

// The per-value checks on `value` (type, enum, minimum, maximum, minLength,
// maxLength, in that order); a failure carries `path`.
check_result validate_value(const Json& schema, const Json& value,
                            const std::vector<std::string>& path);
// The per-value checks on the value itself, then, for an object, "required"
// (failure path ["required"]) and each member that "properties" describes,
// in document order (failure path [key]).
check_result validate_tool_input(const Json& schema, const Json& value);
// validate_tool_input with the failure as Invalid_input of its text.
Result<void> validate_tool_input_result(const Json& schema, const Json& value);
// "at <path>: <message>", the path as "/k1/k2" (nothing for an empty path).
std::string string_of_validation_error(const validation_error& error);

// --- Configuration checks -------------------------------------------------------------

// The first failure among all checks of the configuration, in a fixed order:
// event bus, shutdown, default quota, evaluation limits, persistence path,
// then each provider in list order.
text_result validate_runtime_config(const Types::runtime_config& config);
// validate_runtime_config with the failure as Invalid_input.
Result<void> validate_runtime_config_result(const Types::runtime_config& config);

text_result validate_event_bus(const Types::event_bus_config& config);
text_result validate_shutdown(const Types::shutdown_config& config);
// Only the two concurrency limits; the token limits are not checked.
text_result validate_resource_quota(const Types::resource_quota& quota);
text_result validate_eval_limits(const Types::eval_limits& limits);
// An Openai or Anthropic entry needs a non-empty api_key; Ollama and Custom
// entries always pass.
text_result validate_llm_provider(std::string_view id, const Types::llm_provider_config& provider);

// Finite and within kMinTemperature..kMaxTemperature.
text_result validate_temperature(double t);
Result<void> validate_temperature_result(double t);

// "<name>: must be > 0 (got <n>)" unless n > 0.
text_result check_positive_int(std::string_view name, std::int64_t n);
// "<name>: must be >= 0 (got <x>)" unless x >= 0.0 (NaN fails).
text_result check_non_negative_float(std::string_view name, double x);

// --- Pieces of the schema checks ------------------------------------------------------

// The payload when the value is of that kind, else none.
std::optional<Json::Array> json_to_list(const Json& json);
std::optional<Json::Object> json_to_assoc(const Json& json);
std::optional<std::string> json_to_string(const Json& json);
std::optional<std::int64_t> json_to_int(const Json& json);
// Any number as a double, else none.
std::optional<double> json_to_float(const Json& json);
// Any number as a double, anything else 0.0.
double numeric_value(const Json& json);
// Bytes of a string, elements of an array, 0 otherwise.
std::int64_t container_length(const Json& json);

// The single keyword checks; each passes when its keyword is absent.
check_result check_type(const Json& schema, const Json& value, const std::vector<std::string>& path);
check_result check_enum(const Json& schema, const Json& value, const std::vector<std::string>& path);
check_result check_minimum(const Json& schema, const Json& value,
                           const std::vector<std::string>& path);
check_result check_maximum(const Json& schema, const Json& value,
                           const std::vector<std::string>& path);
check_result check_min_length(const Json& schema, const Json& value,
                              const std::vector<std::string>& path);
check_result check_max_length(const Json& schema, const Json& value,
                              const std::vector<std::string>& path);

}  // namespace vey::Validation
