// A skill: a named bundle that, while active for a request, replaces the
// agent's system prompt, narrows its tools, or both. Plain immutable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/types/agent.hpp"
#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Skills {

// Which of the agent's tools stay: all, only the named ones, or all but the
// named ones.
#define VEY_CTORS_tool_filter(C0, C, R, F)      \
  C0(All_tools)                                 \
  C(Only, F(std::vector<std::string>, names))   \
  C(Except, F(std::vector<std::string>, names))
VEY_VARIANT(tool_filter)

// When a skill is active without being chosen by the user: always (Auto,
// which then contributes its tool filter only), never (Manual), or when a
// keyword occurs in the request text, case-sensitively (Keyword). `flag` is
// carried and read by no skill operation.
#define VEY_CTORS_skill_trigger(C0, C, R, F) \
  C0(Auto)                                   \
  C0(Manual)                                 \
  R(Keyword, F(std::vector<std::string>, keywords) F(bool, flag))
VEY_VARIANT(skill_trigger)

// `id` keys the registry. `source_path` is the file the descriptor was read
// from, empty for descriptors made otherwise.
struct skill_descriptor {
  std::int64_t schema_version = 1;
  std::string id;
  std::string name;
  std::string description;
  std::optional<Types::skill_prompt_zone> system_prompt_override;
  Skills::tool_filter tool_filter = tool_filter::All_tools{};
  Skills::skill_trigger trigger = skill_trigger::Auto{};
  std::optional<Json> expected_output;
  std::string source_path;
  bool operator==(const skill_descriptor&) const = default;
};

// What an active skill does to an agent definition. The default value is the
// neutral effect: no override, all tools.
struct skill_effect {
  std::optional<Types::skill_prompt_zone> system_prompt_override;
  Skills::tool_filter tool_filter = tool_filter::All_tools{};
  bool operator==(const skill_effect&) const = default;
};

}  // namespace vey::Skills
