// The run registry, checkpoints, templates and the simple step kinds.
#include "workflow/workflow_engine.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/engine/structured.hpp"
#include "core/types/locked_table.hpp"
#include "platform/clock.hpp"
#include "workflow/expression.hpp"

namespace vey::Workflow_engine {

using Types::error_category;
using S = Types::workflow_step;

// ---------------------------------------------------------------------------
// Run registry

namespace {
Types::locked_table<std::string, registry_entry>& run_registry() {
  static auto* table = new Types::locked_table<std::string, registry_entry>(16);
  return *table;
}
}  // namespace

void record(const std::string& run_id, double deadline, std::stop_token stop) {
  Types::htbl_set(run_registry(), run_id, registry_entry{deadline, std::move(stop)});
}
std::optional<registry_entry> lookup(const std::string& run_id) { return Types::htbl_get(run_registry(), run_id); }
void remove(const std::string& run_id) { Types::htbl_remove(run_registry(), run_id); }
double deadline_of(const registry_entry& entry) { return entry.deadline; }
std::stop_token switch_of(const registry_entry& entry) { return entry.stop; }

double deadline_after(double now, double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  const double deadline = now + seconds;
  return std::isfinite(deadline) ? deadline : std::numeric_limits<double>::max();
}

// ---------------------------------------------------------------------------
// Exceptions and the pause site

Workflow_suspended::Workflow_suspended(std::string prompt, std::optional<std::vector<std::string>> allowed_roles,
                                       Types::workflow_checkpoint checkpoint)
    : prompt_(std::move(prompt)), roles_(std::move(allowed_roles)), checkpoint_(std::move(checkpoint)) {}
const char* Workflow_suspended::what() const noexcept { return "workflow suspended"; }

Run_refused::Run_refused(error_category error)
    : error_(std::move(error)), text_(Types::error_category_to_json(error_).dump()) {}
const char* Run_refused::what() const noexcept { return text_.c_str(); }

void pause_site::set(step_path path) {
  std::lock_guard lock(m_);
  path_ = std::move(path);
}
std::optional<step_path> pause_site::get() const {
  std::lock_guard lock(m_);
  return path_;
}

// ---------------------------------------------------------------------------
// Checkpoints, templates, names

Types::workflow_checkpoint make_checkpoint(const step_path& path, const execution_context& context,
                                           std::vector<Json> step_results,
                                           std::optional<std::vector<std::string>> allowed_roles) {
  std::optional<std::string> id = context.workflow_id ? context.workflow_id() : std::nullopt;
  return Types::workflow_checkpoint{
      .workflow_id = id.value_or(""),
      .step_path = path,
      .variables = context.variables,
      .step_results = std::move(step_results),
      .allowed_roles = std::move(allowed_roles),
  };
}

std::string json_value_to_string(const Json& value) {
  switch (value.kind()) {
    case Json::Kind::Null:
      return "";
    case Json::Kind::Bool:
      return value.as_bool() ? "true" : "false";
    case Json::Kind::Int:
      return std::to_string(value.as_int());
    case Json::Kind::Bigint:
      return value.bigint_digits();
    case Json::Kind::Float: {
      std::string text = fmt::format("{:.12g}", value.as_float());
      if (text.find_first_not_of("-0123456789") == std::string::npos) text += '.';
      return text;
    }
    case Json::Kind::String:
      return value.as_string();
    default:
      return value.write_indented();
  }
}

std::string substitute(std::string_view text, const Types::json_pairs& variables) {
  std::string current(text);
  for (const auto& [name, value] : variables) {
    const std::string placeholder = "{{" + name + "}}";
    if (current.find(placeholder) == std::string::npos) continue;
    const std::string replacement = json_value_to_string(value);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = current.find(placeholder, from)) != std::string::npos; from = at + placeholder.size())
      out.append(current, from, at - from).append(replacement);
    out.append(current, from, std::string::npos);
    current = std::move(out);
  }
  return current;
}

Json json_substitute(const Types::json_pairs& variables, const Json& value) {
  if (value.is_string()) return Json(substitute(value.as_string(), variables));
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value.as_array()) out.push_back(json_substitute(variables, element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.as_object()) out.push_back(key, json_substitute(variables, member));
    return out;
  }
  return value;
}

namespace {
void flatten_into(Types::json_pairs& out, const std::string& prefix, const Json& value) {
  auto name = [&](const std::string& key) { return prefix.empty() ? key : prefix + "." + key; };
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) {
      if (member.is_object() || member.is_array())
        flatten_into(out, name(key), member);
      else
        out.emplace_back(name(key), member);
    }
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) flatten_into(out, name(std::to_string(i)), items[i]);
  } else if (!prefix.empty()) {
    out.emplace_back(prefix, value);
  }
}
}  // namespace

Types::json_pairs flatten_json(const std::string& prefix, const Json& value) {
  Types::json_pairs out;
  flatten_into(out, prefix, value);
  return out;
}

std::string step_type_name(const S& step) {
  static const char* const names[] = {"Agent_call",  "Tool_call",      "Parallel",    "Sequential",
                                      "Conditional", "Map_reduce",     "Human_approval", "Sub_workflow"};
  return names[step.index()];
}

std::string dotted(const step_path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + std::to_string(path[i]);
  return out;
}

namespace {
step_path child(const step_path& path, std::int64_t i) {
  step_path out = path;
  out.push_back(i);
  return out;
}

// Searches below `step`; `inside` tells whether a Parallel or Map_reduce lies
// above it.
std::optional<step_path> find_unresumable(const S& step, const step_path& path, bool inside) {
  auto in_list = [&](const std::vector<Types::Box<S>>& steps, bool below) -> std::optional<step_path> {
    for (std::size_t i = 0; i < steps.size(); ++i)
      if (auto found = find_unresumable(*steps[i], child(path, static_cast<std::int64_t>(i)), below)) return found;
    return std::nullopt;
  };
  if (std::holds_alternative<S::Human_approval>(step)) return inside ? std::optional(path) : std::nullopt;
  if (const auto* p = std::get_if<S::Parallel>(&step)) return in_list(p->steps, true);
  if (const auto* s = std::get_if<S::Sequential>(&step)) return in_list(s->steps, inside);
  if (const auto* c = std::get_if<S::Conditional>(&step)) {
    if (auto found = find_unresumable(*c->then_step, child(path, 0), inside)) return found;
    if (c->else_step) return find_unresumable(**c->else_step, child(path, 1), inside);
    return std::nullopt;
  }
  if (const auto* m = std::get_if<S::Map_reduce>(&step)) return find_unresumable(*m->step, child(path, 0), true);
  return std::nullopt;
}
}  // namespace

std::optional<step_path> unresumable_approval(const S& root) { return find_unresumable(root, {}, false); }

std::optional<S> step_at(const S& root, const step_path& path) {
  const S* at = &root;
  for (std::int64_t i : path) {
    const std::vector<Types::Box<S>>* list = nullptr;
    if (const auto* p = std::get_if<S::Parallel>(at)) list = &p->steps;
    if (const auto* s = std::get_if<S::Sequential>(at)) list = &s->steps;
    if (list) {
      if (i < 0 || static_cast<std::size_t>(i) >= list->size()) return std::nullopt;
      at = &*(*list)[static_cast<std::size_t>(i)];
    } else if (const auto* c = std::get_if<S::Conditional>(at)) {
      if (i == 0)
        at = &*c->then_step;
      else if (i == 1 && c->else_step)
        at = &**c->else_step;
      else
        return std::nullopt;
    } else if (const auto* m = std::get_if<S::Map_reduce>(at)) {
      at = &*m->step;
    } else {
      return std::nullopt;
    }
  }
  return *at;
}

Json suspended_marker(const std::string& run_id, const std::string& agent_id, const std::string& tool_name,
                      double expires_at, const std::optional<std::string>& persist_id) {
  Json marker = Json::object({{"status", "suspended"},
                              {"agent_id", agent_id},
                              {"tool_name", tool_name},
                              {"run_id", run_id},
                              {"expires_at", expires_at}});
  if (persist_id) marker.push_back("persist_id", *persist_id);
  return marker;
}

// ---------------------------------------------------------------------------
// Steps

namespace {

Json answer_json(const Types::llm_response& response) {
  Json calls;
  if (response.tool_calls) {
    calls = Json::array();
    for (const auto& call : *response.tool_calls) calls.push_back(Types::tool_call_to_json(call));
  }
  return Json::object({{"text", response.text ? Json(*response.text) : Json()}, {"tool_calls", std::move(calls)}});
}

Result<Json> agent_call(const step_path& path, const execution_context& ctx, const S::Agent_call& step) {
  auto agent = ctx.agent_lookup ? ctx.agent_lookup(step.agent_id) : std::nullopt;
  if (!agent) return std::unexpected(error_category::Invalid_input{"Agent not found: " + step.agent_id});
  const std::string prompt = substitute(step.prompt_template, ctx.variables);
  const Tool_registry empty;
  const Tool_registry& registry = ctx.registry ? *ctx.registry : empty;
  try {
    if (!step.response_schema) {
      auto run = Engine::run_agent(ctx.run_base, ctx.token, *agent, prompt, ctx.model, registry);
      if (!run) return std::unexpected(run.error().error);
      return answer_json(run->response);
    }
    auto structured = agent->tools.empty()
                          ? Engine::run_structured({}, *step.response_schema, ctx.model, ctx.token, *agent, prompt)
                          : Engine::run_agent_structured({}, ctx.run_base, *step.response_schema, ctx.model,
                                                         ctx.token, *agent, prompt, registry);
    if (!structured) return std::unexpected(structured.error().error);
    Json out = answer_json(structured->response);
    out.push_back("output", structured->value);
    return out;
  } catch (const Engine::Approval_pending&) {
    ctx.paused_at->set(path);
    throw;
  }
}

Result<Json> tool_call(const execution_context& ctx, const S::Tool_call& step) {
  auto descriptor = ctx.tool_lookup ? ctx.tool_lookup(step.tool_name) : std::nullopt;
  if (!descriptor) return std::unexpected(error_category::Invalid_input{"Tool not found: " + step.tool_name});
  auto handler = ctx.registry ? ctx.registry->resolve(step.tool_name) : std::nullopt;
  if (!handler) return std::unexpected(error_category::Internal{"Tool handler not registered: " + step.tool_name});
  using H = Types::handler_result;
  H result = (*handler)(json_substitute(ctx.variables, step.input), ctx.token);
  if (auto* ok = std::get_if<H::Success>(&result)) return std::move(ok->value);
  if (auto* error = std::get_if<H::Error>(&result)) return std::unexpected(error->category);
  if (std::holds_alternative<H::Handoff>(result))
    return std::unexpected(error_category::Invalid_input{"Handoff not supported in workflow step"});
  return std::unexpected(error_category::Invalid_input{"Approval not supported in workflow Tool_call step"});
}

Result<Json> conditional(const step_path& path, const execution_context& ctx, const S::Conditional& step) {
  auto chosen = Expression::evaluate_to_bool(std::nullopt, ctx.variables, step.condition);
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen) return execute_step(child(path, 0), ctx, *step.then_step);
  if (!step.else_step) return Json();
  return execute_step(child(path, 1), ctx, **step.else_step);
}

Result<Json> human_approval(const step_path& path, const execution_context& ctx, const S::Human_approval& step) {
  std::string prompt = substitute(step.prompt_template, ctx.variables);
  if (!ctx.run_id) return Json(true);
  if (Cancellation::is_cancelled(ctx.token)) {
    remove(*ctx.run_id);
    return std::unexpected(error_category::Internal{"Cancelled during human approval"});
  }
  record(*ctx.run_id, deadline_after(Clock::now(), step.timeout), ctx.token.scope().token());
  throw Workflow_suspended(std::move(prompt), step.allowed_roles,
                           make_checkpoint(path, ctx, {}, step.allowed_roles));
}

Result<Json> sub_workflow(const execution_context& ctx, const S::Sub_workflow& step) {
  auto workflow = ctx.workflow_lookup ? ctx.workflow_lookup(step.workflow_id) : std::nullopt;
  if (!workflow) return std::unexpected(error_category::Invalid_input{"Sub-workflow not found: " + step.workflow_id});
  execution_context sub = ctx;
  sub.variables = step.variables;
  sub.variables.insert(sub.variables.end(), ctx.variables.begin(), ctx.variables.end());
  Result<Types::workflow_result> result = [&] {
    try {
      return execute_workflow(sub, *workflow);
    } catch (const Workflow_suspended&) {
      // Its checkpoint would name steps of the sub-workflow as if they were the
      // parent's: a resume could land on another step and skip an approval.
      throw Run_refused(error_category::Invalid_input{
          fmt::format("Human approval inside sub-workflow '{}' cannot be resumed", step.workflow_id)});
    }
  }();
  if (!result) return std::unexpected(result.error());
  for (const auto& [name, value] : result->outputs)
    if (name == "result") return value;
  return Json();
}

}  // namespace

Result<Json> execute_step(const step_path& path, const execution_context& ctx, const S& step) {
  Cancellation::check_cancel(ctx.token);
  return std::visit(
      [&](const auto& s) -> Result<Json> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, S::Agent_call>)
          return agent_call(path, ctx, s);
        else if constexpr (std::is_same_v<T, S::Tool_call>)
          return tool_call(ctx, s);
        else if constexpr (std::is_same_v<T, S::Parallel>)
          return execute_parallel(path, ctx, s.steps);
        else if constexpr (std::is_same_v<T, S::Sequential>)
          return execute_sequential(path, 0, ctx, s.steps);
        else if constexpr (std::is_same_v<T, S::Conditional>)
          return conditional(path, ctx, s);
        else if constexpr (std::is_same_v<T, S::Map_reduce>)
          return execute_map_reduce(path, ctx, s.over, *s.step, s.reduce);
        else if constexpr (std::is_same_v<T, S::Human_approval>)
          return human_approval(path, ctx, s);
        else
          return sub_workflow(ctx, s);
      },
      step);
}

}  // namespace vey::Workflow_engine
