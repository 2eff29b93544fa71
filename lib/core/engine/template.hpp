// System-prompt templates: {{name}} placeholders filled from built-in and
// given variables, and the cache zone of the result.
//
// Placeholder syntax: "{{", a name, "}}". The name runs from after the
// opening pair to the first "}" and is trimmed of blanks, tabs, line feeds,
// form feeds and carriage returns; that "}" must be followed at once by a
// second one. A placeholder never starts within the last two bytes of the
// text. An opening pair that is not closed this way is ordinary text. No
// escapes, no defaults; replaced text is never scanned again.
//
// Built-in variables, in lookup order: "current_time" (volatile; UTC,
// "YYYY-MM-DDTHH:MM:SSZ", taken once per rendering), "agent_id",
// "runtime_id", "available_tools" (JSON array of the tool names),
// "user_variables" (JSON object of the context's pairs), all stable.
//
// Pure apart from reading the clock; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/types/agent.hpp"
#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Engine {
struct agent_config;
}

namespace vey::Template {

// What a rendering knows besides its given variables.
struct template_context {
  std::string agent_id;
  std::string runtime_id;
  Types::json_pairs user_variables;
  std::vector<std::string> available_tools;
};

// The agent's system prompt for one run: its plain prompt, unchanged, when it
// has no template; else its template rendered with no given variables, its
// required names and a context of the agent's id, `runtime_id`, no user
// variables and the agent's tool names, in the zone classify_template_zone
// gives. A rendering failure is answered unchanged.
Result<Types::system_prompt> effective_system_prompt(const Engine::agent_config& agent,
                                                     std::string_view runtime_id);

// Fills every placeholder of `text`. A name resolves to the first built-in
// or given variable of that name (built-ins shadow given ones), then to the
// first of the context's user variables. Failures (Invalid_input):
// "Missing required variables: a, b" when names in `required` are neither
// built-ins nor given (checked first; user variables do not count), and
// "Unknown template variable: <name>" for the first placeholder in text order
// that does not resolve.
Result<std::string> render(std::string_view text, const Types::json_pairs& variables,
                           const std::vector<std::string>& required,
                           const template_context& context);

// The distinct non-empty placeholder names, in order of first appearance.
std::vector<std::string> extract_variables(std::string_view text);

// Zone_volatile when a placeholder names a volatile built-in, else Zone_stable.
Types::zone_tag classify_template_zone(std::string_view text);
// A built-in's zone; Zone_stable for any other name.
Types::zone_tag zone_of_builtin(std::string_view name);
Types::zone_tag max_zone(Types::zone_tag a, Types::zone_tag b);

// The text of `name`: the first pair of `variables` with that name (render
// passes the built-ins followed by the given variables), else the first of
// the context's user variables; else Invalid_input
// "Unknown template variable: <name>".
Result<std::string> resolve_variable(std::string_view name, const template_context& context,
                                     const Types::json_pairs& variables);

// The names of `required` not in `available`, in `required` order.
std::vector<std::string> check_missing(const std::vector<std::string>& required,
                                       const std::vector<std::string>& available);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso8601_now();

// A JSON string's bytes as they are; any other value as compact JSON.
std::string json_to_str(const Json& value);

}  // namespace vey::Template
