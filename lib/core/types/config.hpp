// Provider and runtime configuration. Plain immutable values; the
// converters are pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types/agent.hpp"
#include "core/types/form.hpp"

namespace vey::Types {

// --- Providers --------------------------------------------------------------------

// The request dialect of a custom endpoint.
#define VEY_NAMES_custom_request_format(N) N(Anthropic_compatible) N(Openai_compatible)
VEY_NAMES(custom_request_format)
VEY_FORM_LINK(custom_request_format)

// Connection settings of one model provider. `base_url` absent: the
// provider's public endpoint; for Ollama without "/v1".
#define VEY_CTORS_llm_provider_config(C0, C, R, F)                                  \
  R(Openai, F(std::string, api_key) F(std::optional<std::string>, base_url)          \
                F(std::optional<std::string>, organization)                          \
                F(std::optional<std::string>, embedding_model)                       \
                F(std::optional<std::string>, prompt_cache_key))                     \
  R(Anthropic, F(std::string, api_key) F(std::optional<std::string>, base_url))      \
  R(Ollama, F(std::string, base_url))                                                \
  R(Custom, F(std::string, base_url) F(text_pairs, headers)                          \
                F(custom_request_format, request_format))
VEY_VARIANT(llm_provider_config)
VEY_CONVERTERS(llm_provider_config)

#define VEY_FIELDS_provider_config(F)     \
  F(std::string, id)                      \
  F(llm_provider_config, provider)        \
  F(std::optional<bool>, is_default)      \
  F(json_pairs, extras)
VEY_RECORD(provider_config)
VEY_CONVERTERS(provider_config)

// Provider ids tried after the default one.
#define VEY_CTORS_fallback_policy(C0, C, R, F) \
  C0(No_fallback)                              \
  C(Ordered, F(std::vector<std::string>, ids)) \
  R(Tagged, F(std::string, primary) F(std::string, backup))
VEY_VARIANT(fallback_policy)
VEY_CONVERTERS(fallback_policy)

// --- Runtime configuration ------------------------------------------------------------

// Seconds for the delays and the timeout.
#define VEY_FIELDS_event_delivery_config(F) \
  F(std::int64_t, max_delivery_attempts)    \
  F(double, initial_retry_delay)            \
  F(backoff_strategy, retry_backoff)        \
  F(double, delivery_timeout)
VEY_RECORD(event_delivery_config)
VEY_CONVERTERS(event_delivery_config)

#define VEY_FIELDS_event_bus_config(F)                  \
  F(std::int64_t, buffer_capacity)                      \
  F(event_delivery_config, delivery)                    \
  F(bool, dlq_enabled)                                  \
  F(std::int64_t, dlq_max_size)                         \
  F(std::vector<std::string>, critical_event_types)
VEY_RECORD(event_bus_config)
VEY_CONVERTERS(event_bus_config)

#define VEY_FIELDS_shutdown_config(F) \
  F(double, drain_timeout)            \
  F(double, cancel_grace_period)      \
  F(std::int64_t, flush_batch_size)
VEY_RECORD(shutdown_config)
VEY_CONVERTERS(shutdown_config)

// Limits of one evaluation of the condition language.
#define VEY_FIELDS_eval_limits(F) \
  F(std::int64_t, max_depth)      \
  F(std::int64_t, max_node_visits)
VEY_RECORD(eval_limits)
VEY_CONVERTERS(eval_limits)

#define VEY_NAMES_bash_confirm_policy(N) N(Always) N(Pattern) N(Never)
VEY_NAMES(bash_confirm_policy)
VEY_CONVERTERS(bash_confirm_policy)

// A regular expression (the system's dialect) with the policy it sets.
using bash_confirm_pattern = std::pair<std::string, bash_confirm_policy>;

#define VEY_FIELDS_bash_confirm_config(F)          \
  F(bash_confirm_policy, default_policy)           \
  F(std::vector<bash_confirm_pattern>, patterns)
VEY_RECORD(bash_confirm_config)
VEY_CONVERTERS(bash_confirm_config)

// {Always, []}: ask before every shell command.
extern const bash_confirm_config default_bash_confirm;

// Where the state database lives.
#define VEY_CTORS_persistence_config(C0, C, R, F) C(Sqlite, F(std::string, path))
VEY_VARIANT(persistence_config)
VEY_FORM_LINK(persistence_config)

// A model provider under its id; the first entry is the one served.
using llm_provider_entry = std::pair<std::string, llm_provider_config>;

// The seven keys a configuration must hold. Its reader skips unknown keys;
// it serves runtime_config_of_json.
#define VEY_FIELDS__runtime_config_base(F)               \
  F(persistence_config, persistence)                     \
  F(event_bus_config, event_bus)                         \
  F(resource_quota, default_quota)                       \
  F(shutdown_config, shutdown)                           \
  F(std::vector<llm_provider_entry>, llm_providers)      \
  F(Types::eval_limits, eval_limits)                     \
  F(bool, parallel_tool_execution)
VEY_RECORD(_runtime_config_base)
VEY_CONVERTERS(_runtime_config_base)

// The configuration of one runtime: the base fields, then the shell-command
// confirmation policy and the maximum age of stored events in seconds.
#define VEY_FIELDS_runtime_config(F)     \
  VEY_FIELDS__runtime_config_base(F)     \
  F(bash_confirm_config, bash_confirm)   \
  F(double, event_retention_seconds)
VEY_RECORD(runtime_config)

Json runtime_config_to_json(const runtime_config& value);
// The start-up reader. Reads the object as a _runtime_config_base (its errors
// are the result) and adds "bash_confirm" (default_bash_confirm when missing,
// null or unreadable) and "event_retention_seconds" (a JSON integer or float,
// 604800.0 otherwise), both taken from their first occurrence.
// Throws std::invalid_argument when `json` is not an object: the one reader
// that throws; callers at the C boundary must catch it.
std::expected<runtime_config, std::string> runtime_config_of_json(const Json& json);
// The strict reading of the whole record (all nine keys, no other; errors
// "Types.runtime_config[.<field>]"). Nothing in the system calls it.
std::expected<runtime_config, std::string> runtime_config_of_json_strict(const Json& json);

}  // namespace vey::Types
