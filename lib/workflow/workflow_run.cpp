// Map_reduce steps, whole runs and the resume walk.
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "workflow/expression.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

using Types::error_category;
using S = Types::workflow_step;

Result<Json> execute_map_reduce(const step_path& path, const execution_context& ctx, const std::string& over,
                                const S& step, Types::reduce_strategy reduce) {
  const Json* items = nullptr;
  for (const auto& [name, value] : ctx.variables)
    if (name == over) {
      items = &value;
      break;
    }
  if (!items) return std::unexpected(error_category::Invalid_input{"Map_reduce variable not found: " + over});
  if (!items->is_array())
    return std::unexpected(error_category::Invalid_input{"Map_reduce variable is not an array: " + over});
  std::vector<Json> outputs;
  const auto& elements = items->as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    execution_context element_ctx = ctx;
    element_ctx.variables = {{over, elements[i]}};
    for (const auto& pair : ctx.variables)
      if (pair.first != over) element_ctx.variables.push_back(pair);
    step_path at = path;
    at.push_back(static_cast<std::int64_t>(i));
    if (auto result = execute_step(at, element_ctx, step)) outputs.push_back(std::move(*result));
  }
  return apply_reduce(reduce, outputs);
}

Result<Json> apply_reduce(Types::reduce_strategy reduce, const std::vector<Json>& outputs) {
  switch (reduce) {
    case Types::reduce_strategy::First_success:
      if (outputs.empty())
        return std::unexpected(error_category::Internal{"Map_reduce First_success: no successful results"});
      return outputs.front();
    case Types::reduce_strategy::Collect_all: {
      Json all = Json::array();
      for (const Json& o : outputs) all.push_back(o);
      return all;
    }
    case Types::reduce_strategy::Majority: {
      if (outputs.empty()) return Json();
      auto count = [&](const Json& v) {
        return std::count_if(outputs.begin(), outputs.end(), [&](const Json& o) { return Expression::json_equal(o, v); });
      };
      std::size_t best = 0;
      auto best_count = count(outputs[0]);
      for (std::size_t i = 1; i < outputs.size(); ++i)
        if (auto c = count(outputs[i]); c > best_count) {
          best = i;
          best_count = c;
        }
      return outputs[best];
    }
  }
  return Json();
}

Result<Types::workflow_result> execute_workflow(const execution_context& ctx, const registered_workflow& workflow) {
  const double started = Clock::now();
  auto output = execute_step({}, ctx, workflow.def.steps);
  Types::workflow_result result{
      .outputs = {},
      .status = Types::workflow_result_status::Success,
      .elapsed = Clock::now() - started,
      .metadata = {{"workflow_id", workflow.def.id}, {"workflow_name", workflow.def.name}},
  };
  if (output) {
    result.outputs = {{"result", std::move(*output)}};
  } else {
    const bool partial = std::holds_alternative<Types::failure_policy::Continue_on_failure>(ctx.failure_policy);
    result.status = partial ? Types::workflow_result_status::Partial : Types::workflow_result_status::Failed;
    if (!partial) {
      if (workflow.on_complete) workflow.on_complete(result);
      return std::unexpected(output.error());
    }
  }
  if (workflow.on_complete) workflow.on_complete(result);
  return result;
}

Result<Json> resume_from_checkpoint(const execution_context& ctx, const S& root,
                                    const Types::workflow_checkpoint& checkpoint) {
  execution_context resumed = ctx;
  resumed.variables = checkpoint.variables;
  return resume_step({}, resumed, root, checkpoint.step_path);
}

Result<Json> resume_step(const step_path& walked, const execution_context& ctx, const S& step,
                         const step_path& remaining) {
  auto internal = [](std::string text) { return std::unexpected(error_category::Internal{std::move(text)}); };
  if (remaining.empty()) {
    if (std::holds_alternative<S::Human_approval>(step)) return Json();
    return internal(fmt::format("resume: leaf step at path [{}] is {}, not Human_approval", dotted(walked),
                                step_type_name(step)));
  }
  step_path full = walked;
  full.insert(full.end(), remaining.begin(), remaining.end());
  const std::int64_t i = remaining.front();
  const step_path rest(remaining.begin() + 1, remaining.end());
  step_path next = walked;
  next.push_back(i);

  if (const auto* seq = std::get_if<S::Sequential>(&step)) {
    if (i < 0 || static_cast<std::size_t>(i) >= seq->steps.size())
      return internal(fmt::format("resume: index {} out of bounds for Sequential at [{}]", i, dotted(walked)));
    const S& child = *seq->steps[static_cast<std::size_t>(i)];
    if (rest.empty()) {
      if (!std::holds_alternative<S::Human_approval>(child))
        return internal(fmt::format(
            "resume: step at Sequential index {} (path [{}]) is {}, not Human_approval (only Human_approval can suspend)",
            i, dotted(walked), step_type_name(child)));
    } else if (auto inner = resume_step(next, ctx, child, rest); !inner) {
      return inner;
    }
    std::vector<Types::Box<S>> after(seq->steps.begin() + i + 1, seq->steps.end());
    return execute_sequential(walked, i + 1, ctx, after);
  }
  if (const auto* cond = std::get_if<S::Conditional>(&step)) {
    auto chosen = Expression::evaluate_to_bool(std::nullopt, ctx.variables, cond->condition);
    if (!chosen) return std::unexpected(chosen.error());
    Result<Json> inner = Json();
    if (*chosen) {
      step_path then_path = walked;
      then_path.push_back(0);
      inner = resume_step(then_path, ctx, *cond->then_step, rest);
    } else if (cond->else_step) {
      step_path else_path = walked;
      else_path.push_back(1);
      inner = resume_step(else_path, ctx, **cond->else_step, rest);
    }
    if (!inner) return inner;
    return Json();
  }
  if (std::holds_alternative<S::Parallel>(step) || std::holds_alternative<S::Map_reduce>(step))
    return internal(fmt::format("Resume not supported for {} at step_path [{}] (only Sequential + Conditional)",
                                step_type_name(step), dotted(full)));
  return internal(fmt::format("resume: leaf step {} at non-empty step_path [{}]", step_type_name(step), dotted(full)));
}

}  // namespace vey::Workflow_engine
