/*
 * Supplies the JSON converters for the configuration types through macros and adds hand-written
 * conversions for runtime_config. The tolerant reader settles two keys itself and hands the same
 * object to the base reader, whose errors are the ones it returns. The strict reader and the
 * writer both go through runtime_config_json_form.
 */
#include "core/types/config.hpp"

#include <stdexcept>

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_NAMES_SET(custom_request_format)
VEY_JSON_VARIANT(llm_provider_config)
VEY_JSON_RECORD(provider_config)
VEY_JSON_VARIANT(fallback_policy)

VEY_JSON_RECORD(event_delivery_config)
VEY_JSON_RECORD(event_bus_config)
VEY_JSON_RECORD(shutdown_config)
VEY_JSON_RECORD(eval_limits)
VEY_JSON_NAMES(bash_confirm_policy)
VEY_JSON_RECORD(bash_confirm_config)

constinit const bash_confirm_config default_bash_confirm{bash_confirm_policy::Always, {}};

VEY_JSON_VARIANT_SET(persistence_config)
VEY_JSON_RECORD_LENIENT(_runtime_config_base)

VEY_JSON_RECORD_FORM(runtime_config, ::vey::Types::json_form::Unknown_keys::Refuse)

Json runtime_config_to_json(const runtime_config& value) {
  return runtime_config_json_form::write(value);
}

std::expected<runtime_config, std::string> runtime_config_of_json_strict(const Json& json) {
  runtime_config value{};
  std::string error;
  // The form fills value in place, so on failure the partly read value is dropped and the error
  // text alone is returned.
  if (!runtime_config_json_form::read(json, json_form::Context{}, value, error))
    return std::unexpected(std::move(error));
  return value;
}

std::expected<runtime_config, std::string> runtime_config_of_json(const Json& json) {
  if (!json.is_object())
    throw std::invalid_argument("runtime_config_of_json: member lookup on a non-object");

  // Both lookups take the first occurrence; a bad value gives the default.
  bash_confirm_config bash_confirm = default_bash_confirm;
  // A failed read discards its error text and leaves the default standing.
  if (const Json* b = json.find("bash_confirm"); b && !b->is_null()) {
    if (auto read = bash_confirm_config_of_json(*b)) bash_confirm = std::move(*read);
  }
  double retention = 604800.0;
  if (const Json* r = json.find("event_retention_seconds")) {
    // An integer 3600 becomes 3600.0; a string or null matches neither branch and keeps seven
    // days.
    if (r->is_int()) {
      retention = static_cast<double>(r->as_int());
    } else if (r->is_float()) {
      retention = r->as_float();
    }
  }

  auto base = _runtime_config_base_of_json(json);
  if (!base) return std::unexpected(std::move(base.error()));
  runtime_config config{};
// Expands once per base field, so a field added to that list is copied without an edit here.
#define VEY_COPY_BASE_FIELD(type, name, ...) config.name = std::move(base->name);
  VEY_FIELDS__runtime_config_base(VEY_COPY_BASE_FIELD)
#undef VEY_COPY_BASE_FIELD
  config.bash_confirm = std::move(bash_confirm);
  config.event_retention_seconds = retention;
  return config;
}

}  // namespace vey::Types
