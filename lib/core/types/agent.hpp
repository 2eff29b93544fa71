// How an agent is prompted, how it keeps its context short, its limits and
// how failed work is retried. Plain immutable values; the converters and the
// prompt functions are pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/chat.hpp"
#include "core/types/form.hpp"

namespace vey::Types {

// The system-prompt override a skill brings. Both_prompts: the two texts
// joined by a line feed, as one volatile prompt.
#define VEY_CTORS_skill_prompt_zone(C0, C, R, F) \
  C(Stable_prompt, F(std::string, text))         \
  C(Volatile_prompt, F(std::string, text))       \
  R(Both_prompts, F(std::string, stable)         \
                      F(std::string, volatile_, json_form::key("volatile")))
VEY_VARIANT(skill_prompt_zone)
VEY_CONVERTERS(skill_prompt_zone)

// How a long conversation is shortened; token counts are estimates.
#define VEY_CTORS_context_strategy(C0, C, R, F)                                      \
  R(Truncate_oldest, F(bool, keep_system) F(std::int64_t, min_messages))             \
  R(Summarize, F(std::int64_t, max_tokens) F(std::optional<model_config>, summary_model)) \
  R(Sliding_window, F(std::int64_t, max_messages) F(std::int64_t, max_tokens))
VEY_VARIANT(context_strategy)
VEY_CONVERTERS(context_strategy)

// Why a due compression was not done. Below_threshold: the share of the
// context window in use; Cooldown_active: how many more messages must arrive.
#define VEY_CTORS_context_compression_skip_reason(C0, C, R, F) \
  C0(No_strategy)                                              \
  C0(No_window_size)                                           \
  C(Below_threshold, F(double, share))                         \
  C(Cooldown_active, F(std::int64_t, remaining))
VEY_VARIANT(context_compression_skip_reason)
VEY_CONVERTERS(context_compression_skip_reason)

#define VEY_NAMES_retryable_condition(N) \
  N(Timeout) N(Rate_limited) N(External_failure) N(Connection_error) N(Any_retryable)
VEY_NAMES(retryable_condition)
VEY_CONVERTERS(retryable_condition)

// Delays in seconds.
#define VEY_CTORS_backoff_strategy(C0, C, R, F)             \
  R(Exponential, F(double, base) F(double, max_delay))      \
  C(Fixed, F(double, delay))                                \
  R(Linear, F(double, increment) F(double, max_delay))
VEY_VARIANT(backoff_strategy)
VEY_CONVERTERS(backoff_strategy)

// `initial_delay` in seconds is carried, not read: delays come from
// `backoff`. `jitter` absent: no random variation.
#define VEY_FIELDS_retry_policy(F)                   \
  F(std::int64_t, max_attempts)                      \
  F(double, initial_delay)                           \
  F(backoff_strategy, backoff)                       \
  F(std::vector<retryable_condition>, retry_on)      \
  F(std::optional<double>, jitter)
VEY_RECORD(retry_policy)
VEY_CONVERTERS(retry_policy)

// Token limits absent: none.
#define VEY_FIELDS_resource_quota(F)                   \
  F(std::int64_t, max_concurrent_tasks)                \
  F(std::int64_t, max_concurrent_tools_per_agent)      \
  F(std::optional<std::int64_t>, max_tokens_per_turn)  \
  F(std::optional<std::int64_t>, max_total_tokens)
VEY_RECORD(resource_quota)
VEY_CONVERTERS(resource_quota)

// A prompt with {{name}} placeholders; `required` names must have a value
// when it is rendered. The JSON key of `template_` is "template".
#define VEY_FIELDS_system_prompt_template(F)                  \
  F(std::string, template_, json_form::key("template"))       \
  F(std::vector<std::string>, variables)                      \
  F(std::vector<std::string>, required)
VEY_RECORD(system_prompt_template)
VEY_CONVERTERS(system_prompt_template)

#define VEY_CTORS_cache_strategy(C0, C, R, F) \
  C0(No_caching)                              \
  C(With_cache_of, F(cache_ttl, ttl))
VEY_VARIANT(cache_strategy)
VEY_CONVERTERS(cache_strategy)

// A stable text may carry a prompt-cache marker; a volatile one may change
// between requests.
#define VEY_NAMES_zone_tag(N) N(Zone_stable) N(Zone_volatile)
VEY_NAMES(zone_tag)
VEY_CONVERTERS(zone_tag)

#define VEY_FIELDS_system_prompt(F) \
  F(std::string, sp_raw)            \
  F(zone_tag, sp_zone)
VEY_RECORD(system_prompt)
VEY_CONVERTERS(system_prompt)

system_prompt stable_prompt(std::string text);
system_prompt volatile_prompt(std::string text);
inline const std::string& prompt_text(const system_prompt& p) { return p.sp_raw; }
inline zone_tag zone_of(const system_prompt& p) { return p.sp_zone; }

}  // namespace vey::Types
