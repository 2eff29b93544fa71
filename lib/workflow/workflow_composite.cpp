// Sequential and Parallel steps.
#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/fiber.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

using Types::error_category;
using S = Types::workflow_step;

namespace {

step_path child(const step_path& path, std::int64_t i) {
  step_path out = path;
  out.push_back(i);
  return out;
}

// The variables a step of a Sequential sees: the context's, the result
// variables so far, then "results" (the "result" values, newest first).
Types::json_pairs sequential_variables(const Types::json_pairs& context, const Types::json_pairs& results) {
  Types::json_pairs out = context;
  out.insert(out.end(), results.begin(), results.end());
  Json newest_first = Json::array();
  for (auto it = results.rbegin(); it != results.rend(); ++it)
    if (it->first == "result") newest_first.push_back(it->second);
  out.emplace_back("results", std::move(newest_first));
  return out;
}

void add_result_variables(Types::json_pairs& results, std::int64_t n, const Json& output) {
  const auto flat = flatten_json("", output);
  const std::string indexed = "result_" + std::to_string(n);
  results.emplace_back("result", output);
  for (const auto& [k, v] : flat) results.emplace_back("result." + k, v);
  results.emplace_back(indexed, output);
  for (const auto& [k, v] : flat) results.emplace_back(indexed + "." + k, v);
}

// The context of a Parallel branch: an agent step's own workspace and
// approval handler, when the context names them.
execution_context branch_context(const execution_context& ctx, const S& branch) {
  execution_context out = ctx;
  const auto* call = std::get_if<S::Agent_call>(&branch);
  if (!call) return out;
  for (const auto& [agent, workspace] : ctx.agent_workspaces) {
    if (agent != call->agent_id) continue;
    if (ctx.registry_builder) out.registry = ctx.registry_builder(workspace);
    out.workspace = workspace;
    break;
  }
  for (const auto& [agent, handler] : ctx.agent_approval_handlers) {
    if (agent != call->agent_id) continue;
    out.agent_lookup = [lookup = ctx.agent_lookup, id = agent, handler](const std::string& wanted) {
      auto config = lookup ? lookup(wanted) : std::nullopt;
      if (config && wanted == id) config->approval_handler = handler;
      return config;
    };
    break;
  }
  return out;
}

Result<Json> branch_body(const step_path& path, const execution_context& ctx, const S& step) {
  try {
    return execute_step(path, ctx, step);
  } catch (const Engine::Approval_pending& pause) {
    const auto& p = pause.pending();
    if (!ctx.parallel_approval) return suspended_marker(p.run_id, p.agent_id, p.tool_name, p.expires_at);
    parallel_answer answer = ctx.parallel_approval(p);
    if (!answer.block) return suspended_marker(p.run_id, p.agent_id, p.tool_name, p.expires_at, answer.persist_id);
    throw Workflow_suspended(fmt::format("Approval required for tool {} on agent {} (blocking parallel branch at {})",
                                         p.tool_name, p.agent_id, dotted(path)),
                             std::nullopt, make_checkpoint(path, ctx));
  }
}

}  // namespace

Result<Json> execute_sequential(const step_path& path, std::int64_t first, const execution_context& ctx,
                                const std::vector<Types::Box<S>>& steps) {
  Json outputs = Json::array();
  Types::json_pairs results;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int64_t n = first + static_cast<std::int64_t>(i);
    const step_path at = child(path, n);
    execution_context step_ctx = ctx;
    step_ctx.variables = sequential_variables(ctx.variables, results);
    auto result = execute_step(at, step_ctx, *steps[i]);
    if (result) {
      if (ctx.checkpoint_callback) ctx.checkpoint_callback(at, *result);
      add_result_variables(results, n, *result);
      outputs.push_back(std::move(*result));
      continue;
    }
    if (std::holds_alternative<Types::failure_policy::Fail_fast>(ctx.failure_policy))
      return std::unexpected(result.error());
    if (std::holds_alternative<Types::failure_policy::Continue_on_failure>(ctx.failure_policy)) {
      if (ctx.checkpoint_callback) ctx.checkpoint_callback(at, Json());
      results.emplace_back("result", Json());
      results.emplace_back("result_" + std::to_string(n), Json());
      continue;
    }
    const auto& on_failure = std::get<Types::failure_policy::Conditional>(ctx.failure_policy).on_failure;
    if (auto handled = execute_step(at, step_ctx, on_failure); !handled) return std::unexpected(handled.error());
  }
  return outputs;
}

Result<Json> execute_parallel(const step_path& path, const execution_context& ctx,
                              const std::vector<Types::Box<S>>& steps) {
  if (ctx.parallel_limit < 1)
    return std::unexpected(error_category::Invalid_input{
        fmt::format("parallel_limit must be at least 1 (got {})", ctx.parallel_limit)});
  // Branches live in the token's scope and may outlive this call (after a
  // suspension in an earlier branch): they own what they use.
  auto permits = std::make_shared<Semaphore>(static_cast<std::size_t>(ctx.parallel_limit));
  std::vector<Promise<Result<Json>>> branches;
  branches.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto branch_ctx = std::make_shared<const execution_context>(branch_context(ctx, *steps[i]));
    branches.push_back(fork_promise(ctx.token.scope(), [permits, branch_ctx, step = steps[i],
                                                        at = child(path, static_cast<std::int64_t>(i))] {
      Semaphore::Guard permit(*permits, current_stop_token());
      return branch_body(at, *branch_ctx, *step);
    }));
  }
  Json outputs = Json::array();
  std::optional<error_category> first_error;
  for (auto& branch : branches) {
    Result<Json> result = [&]() -> Result<Json> {
      try {
        return branch.await();
      } catch (const Workflow_suspended&) {
        throw;
      } catch (const Run_refused&) {
        throw;
      } catch (const Control_exception&) {
        throw;
      } catch (...) {
        return std::unexpected(error_category::Internal{Text::current_exception_text()});
      }
    }();
    if (result)
      outputs.push_back(std::move(*result));
    else if (!first_error)
      first_error = result.error();
  }
  if (!first_error) return outputs;
  if (std::holds_alternative<Types::failure_policy::Fail_fast>(ctx.failure_policy))
    return std::unexpected(*first_error);
  if (const auto* c = std::get_if<Types::failure_policy::Conditional>(&ctx.failure_policy))
    if (auto handled = execute_step({}, ctx, c->on_failure); !handled) return std::unexpected(handled.error());
  return outputs;
}

}  // namespace vey::Workflow_engine
