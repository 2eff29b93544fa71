// Execution contexts for engine tests: tools answering from functions, agents
// answering from a scripted model service, a run in a scope of its own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "providers/mock_provider.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::test {

using Types::error_category;
using S = Types::workflow_step;
using H = Types::handler_result;
namespace W = Workflow_engine;

// Json::parse's result is dereferenced unchecked, so the text must be valid JSON.
inline Json parse(const char* text) { return *Json::parse(text); }

// a0 ... a7 each holding ten placeholders of the next, each with `around` on
// both sides, then a8 = "x": "{{a0}}" would expand to 10^8 bytes.
inline Types::json_pairs tenfold_chain(const std::string& around = "") {
  Types::json_pairs vars;
  // a7 expands to 10 copies of a8, a6 to 100, and so on up to 10^8 for a0.
  for (int i = 0; i < 8; ++i) {
    std::string ten;
    for (int k = 0; k < 10; ++k) ten += around + "{{a" + std::to_string(i + 1) + "}}" + around;
    vars.emplace_back("a" + std::to_string(i), Json(ten));
  }
  vars.emplace_back("a8", Json("x"));
  return vars;
}

// The text must decode to a step: the expectation prints the offending text but does not end the
// function, and the return relies on a value being there.
inline S step(const char* json) {
  auto s = Types::workflow_step_of_json(parse(json));
  EXPECT_TRUE(s.has_value()) << json;
  return *s;
}

inline Engine::agent_config agent(std::string id) {
  Engine::agent_config a;
  a.id = std::move(id);
  a.system_prompt = Types::stable_prompt("terse");
  a.model.model_name = "m";
  a.max_iterations = 10;
  a.tool_timeout = 30;
  return a;
}

// The lookups that context() hands out hold a pointer to the fixture and read `agents` and
// `workflows` at the time of each call. A test may therefore change the maps between runs, and the
// fixture must outlive the contexts it makes.
struct Fixture {
  std::shared_ptr<Tool_registry> registry = std::make_shared<Tool_registry>();
  std::map<std::string, Engine::agent_config> agents;
  std::map<std::string, W::registered_workflow> workflows;
  Engine::llm_service model = Mock_provider::create({Mock_provider::Text_reply{"answer"}}).first;

  // A tool answering f(input).
  void tool(const std::string& name, std::function<H(const Json&)> f) {
    // The handler keeps its own copy of f and drops the cancellation token. A test that needs the
    // token has to register its handler directly.
    registry->replace(name, [f](const Json& in, const Cancellation::token&) { return f(in); });
  }
  void echo(const std::string& name) {
    tool(name, [](const Json& in) { return H::Success{in}; });
  }
  void failing(const std::string& name, std::string message = "boom") {
    tool(name, [message](const Json&) {
      return H::Error{error_category::External_failure{message}, message, false, {}};
    });
  }

  // Fields not listed in the initializer, such as run_id, failure_policy and checkpoint_callback,
  // keep their defaults; tests set them on their own copy of the context.
  W::execution_context context(Scope& scope, Types::json_pairs variables = {}) {
    Types::tool_descriptor any;
    any.input_schema = Json::object();
    return W::execution_context{
        .variables = std::move(variables),
        .token = Cancellation::create_token(scope),
        .agent_lookup = [this](const std::string& id) -> std::optional<Engine::agent_config> {
          auto it = agents.find(id);
          if (it == agents.end()) return std::nullopt;
          return it->second;
        },
        .tool_lookup = [any](const std::string& name) -> std::optional<Types::tool_descriptor> {
          // Only "unknown" is missing. Any other name gets a descriptor with the empty schema,
          // even when the registry holds no such tool.
          if (name == "unknown") return std::nullopt;
          auto d = any;
          d.name = name;
          return d;
        },
        .model = model,
        .registry = registry,
        .workflow_lookup = [this](const std::string& id) -> std::optional<W::registered_workflow> {
          auto it = workflows.find(id);
          if (it == workflows.end()) return std::nullopt;
          return it->second;
        },
        .workflow_id = [] { return std::optional<std::string>("wf"); },
        .workspace = Workspace::of_cwd(),
    };
  }

  // Runs f(context) in a scope of its own.
  template <class F>
  auto run(F&& f, Types::json_pairs variables = {}) {
    // f receives a temporary context, so it can take it by const reference, or by value to change
    // fields before executing steps. The token belongs to this scope, so the context should not be
    // kept after f returns.
    return Scope::run([&](Scope& scope) { return f(context(scope, variables)); });
  }
};

inline std::string error_text(const error_category& e) { return Types::error_category_to_json(e).dump(); }

}  // namespace vey::test
