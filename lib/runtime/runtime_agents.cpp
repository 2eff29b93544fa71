// Agents and tools of the runtime.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "runtime/runtime.hpp"
#include "tools/jsonschema.hpp"
#include "platform/text.hpp"

namespace vey::Runtime {

using Types::error_category;

namespace {

error_category invalid(std::string message) { return error_category::Invalid_input{std::move(message)}; }

// The messages of the failed checks, in the order found.
std::vector<std::string> agent_problems(const Engine::agent_config& c) {
  // Each check appends to the list instead of returning, so a caller sees every problem at once.
  // An empty result is what make_agent takes as valid.
  std::vector<std::string> found;
  if (c.id.empty()) found.emplace_back("id must not be empty");
  // An empty prompt passes as long as a template is set; the problem is reported only when both
  // are lacking.
  if (Types::prompt_text(c.system_prompt).empty() && !c.system_prompt_template)
    found.emplace_back("system_prompt must be non-empty or system_prompt_template must be provided");
  if (c.max_iterations <= 0) found.push_back(fmt::format("max_iterations must be > 0 (got {})", c.max_iterations));
  // Written as a negated > so that NaN is reported too: NaN > 0.0 is false, whereas a plain <= 0.0
  // test would let it through. An unset timeout is accepted.
  if (c.tool_timeout && !(*c.tool_timeout > 0.0))
    found.push_back(fmt::format("tool_timeout must be > 0 (got {})", Text::format_g(*c.tool_timeout)));
  // Empty names get their own message and never enter the set, so two unnamed tools are not also
  // called duplicates. A name used three times is reported twice, once for each repeat.
  std::set<std::string> seen;
  for (const auto& tool : c.tools) {
    if (tool.name.empty())
      found.emplace_back("tool name must not be empty");
    else if (!seen.insert(tool.name).second)
      found.push_back("duplicate tool name: " + tool.name);
  }
  if (std::holds_alternative<Types::cache_strategy::With_cache_of>(c.cache_strategy) &&
      Types::zone_of(c.system_prompt) != Types::zone_tag::Zone_stable)
    found.emplace_back(
        "cache_strategy=With_cache_of requires Zone_stable system_prompt, but got Zone_volatile");
  return found;
}

Types::tool_descriptor make_descriptor(std::string name, std::string description, Json input_schema,
                                       tool_options options) {
  return Types::tool_descriptor{
      .name = std::move(name),
      .description = std::move(description),
      .input_schema = std::move(input_schema),
      .output_schema = std::move(options.output_schema),
      .timeout = options.timeout,
      .concurrency_limit = options.concurrency_limit,
      .progress_callback = std::move(options.progress_callback),
      .cache_control = options.cache_control,
  };
}

}  // namespace

// The config is returned without being checked here; agent_problems runs on it once it is passed
// to make_agent or register_agent.
Engine::agent_config default_agent(std::string id, Types::model_config model) {
  Engine::agent_config c;
  c.id = std::move(id);
  c.system_prompt = Types::stable_prompt("");
  c.model = std::move(model);
  c.max_iterations = 1000000;
  c.context_strategy = Types::context_strategy::Summarize{.max_tokens = 8000, .summary_model = std::nullopt};
  c.context_compression_threshold = 0.8;
  c.compression_cooldown_messages = 6;
  c.cache_strategy = Types::cache_strategy::No_caching{};
  return c;
}

// Hands the config back unchanged when agent_problems finds nothing, otherwise joins all messages
// into one Invalid_input error. The reversal puts the last problem found first: an empty id
// together with max_iterations 0 gives "max_iterations must be > 0 (got 0); id must not be empty".
Result<Engine::agent_config> make_agent(Engine::agent_config config) {
  auto found = agent_problems(config);
  if (found.empty()) return config;
  std::reverse(found.begin(), found.end());
  return std::unexpected(invalid(fmt::format("{}", fmt::join(found, "; "))));
}

// Validation comes before the table write, so a rejected config leaves rt.agents untouched. An id
// that is already in the table is not refused here.
Result<void> register_agent(t& rt, Engine::agent_config config) {
  auto checked = make_agent(std::move(config));
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The id is copied rather than moved out, because the config stored under this key must still
  // carry its own id.
  std::string id = checked->id;
  Types::htbl_set(rt.agents, std::move(id), std::move(*checked));
  return {};
}

// Returns copies, so changing an element does not alter the registered agent. The order is
// whatever htbl_iter yields.
std::vector<Engine::agent_config> list_agents(t& rt) {
  std::vector<Engine::agent_config> out;
  Types::htbl_iter(rt.agents, [&](const std::string&, const Engine::agent_config& c) { out.push_back(c); });
  return out;
}

Result<std::pair<Types::tool_descriptor, tool_handler>> register_tool(t& rt, std::string name, std::string description,
                                                                       Json input_schema, tool_handler handler,
                                                                       tool_options options) {
  // name is moved into the descriptor here, which is why the error below reads descriptor.name
  // instead.
  auto descriptor = make_descriptor(std::move(name), std::move(description), std::move(input_schema),
                                    std::move(options));
  // Descriptor and handler are passed without a move because both are still needed for the
  // returned pair, which has the form update_agent_tools takes in its add list.
  if (!rt.tool_registry.register_(descriptor, handler))
    return std::unexpected(invalid("Tool already registered: " + descriptor.name));
  return std::pair{std::move(descriptor), std::move(handler)};
}

Result<std::pair<Types::tool_descriptor, tool_handler>> register_tool_typed(t& rt, std::string name,
                                                                             std::string description,
                                                                             const Json& schema, tool_handler handler,
                                                                             tool_options options) {
  // A schema that is not an object is reported as Internal, unlike the Invalid_input used for the
  // other failures here. The check comes before the strict conversion, so that step only ever
  // receives an object.
  if (!schema.is_object()) return std::unexpected(error_category::Internal{"schema must be a JSON object"});
  // Whatever cache_control the caller set is dropped for tools registered this way; the other
  // options go through to register_tool.
  options.cache_control = std::nullopt;
  return register_tool(rt, std::move(name), std::move(description), Jsonschema::to_strict_object_schema(schema),
                       std::move(handler), std::move(options));
}

// For a name the registry already resolves, only the handler is passed on and the given descriptor
// is not used; otherwise both are registered.
void register_or_replace_tool_handler(t& rt, const Types::tool_descriptor& descriptor, tool_handler handler) {
  if (!rt.tool_registry.resolve(descriptor.name))
    (void)rt.tool_registry.register_(descriptor, std::move(handler));
  else
    rt.tool_registry.replace(descriptor.name, std::move(handler));
}

// Removal is applied before addition, so a name in both lists ends up with the added descriptor,
// at the end. With tools a, b, remove {a} and add {a, c}, the agent holds b, a, c. Removing
// affects only this agent's list: the handler stays in the registry.
Result<void> update_agent_tools(t& rt, const std::string& agent_id,
                                const std::vector<std::pair<Types::tool_descriptor, tool_handler>>& add,
                                const std::vector<std::string>& remove) {
  auto agent = Types::htbl_get(rt.agents, agent_id);
  if (!agent) return std::unexpected(invalid("Agent not found: " + agent_id));
  std::vector<Types::tool_descriptor> tools;
  for (auto& tool : agent->tools)
    if (std::find(remove.begin(), remove.end(), tool.name) == remove.end()) tools.push_back(std::move(tool));
  for (const auto& [descriptor, handler] : add) {
    tools.push_back(descriptor);
    register_or_replace_tool_handler(rt, descriptor, handler);
  }
  // Kept descriptors were moved out of the old list above, so it has to be replaced before the
  // config is stored again.
  agent->tools = std::move(tools);
  Types::htbl_set(rt.agents, agent_id, std::move(*agent));
  return {};
}

// Touches the registry only; descriptors already held in agents' tool lists stay there.
Result<void> unregister_tool(t& rt, const std::string& name) {
  if (!rt.tool_registry.unregister(name)) return std::unexpected(invalid("Tool not registered: " + name));
  return {};
}

void set_tool_description_overrides(t& rt, Types::text_pairs overrides) {
  rt.tool_description_overrides.set(std::move(overrides));
}

// Swaps the handler in the registry, then the descriptor in each agent that holds the tool. Both
// checks run first, so an error return means nothing was changed.
Result<void> replace_tool(t& rt, const std::string& name, const Types::tool_descriptor& descriptor,
                          tool_handler handler) {
  // Agents are searched by name but receive the new descriptor, so a mismatch would rename the
  // tool in their lists while its handler stayed under the old name.
  if (name != descriptor.name)
    return std::unexpected(
        invalid(fmt::format("name ({}) and descriptor.name ({}) must match", name, descriptor.name)));
  if (!rt.tool_registry.resolve(name))
    return std::unexpected(invalid(fmt::format("Tool not registered: {} (call register_tool first)", name)));
  rt.tool_registry.replace(name, std::move(handler));

  // Holders are copied out first and written back after the walk, so the table is not modified
  // while it is being iterated.
  std::vector<Engine::agent_config> holders;
  Types::htbl_iter(rt.agents, [&](const std::string&, const Engine::agent_config& c) {
    if (Tool_registry::find_descriptor(c.tools, name)) holders.push_back(c);
  });
  for (auto& agent : holders) {
    for (auto& tool : agent.tools)
      if (tool.name == name) tool = descriptor;
    std::string id = agent.id;
    Types::htbl_set(rt.agents, std::move(id), std::move(agent));
  }
  return {};
}

}  // namespace vey::Runtime
