// Sequential and Parallel steps.
#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/fiber.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

using Types::error_category;
using S = Types::workflow_step;

namespace {

// Runs the children of Sequential and Parallel steps, handing them to execute_step at the parent's
// path plus their index. A Sequential passes a growing list of result variables from one child to
// the next, while a Parallel forks its children over one shared copy of the context and awaits
// them in index order. Both gather successful outputs into a JSON array and settle returned errors
// by the context's failure policy. Suspensions and refusals are exceptions and bypass that policy.
step_path child(const step_path& path, std::int64_t i) {
  step_path out = path;
  out.push_back(i);
  return out;
}

// The variables a step of a Sequential sees: the context's, the result
// variables so far, then "results" (the "result" values, newest first).
variable_list sequential_variables(const variable_list& context, const variable_list& results) {
  // Lookups take the first pair of a name, so a context variable hides a result of the same name,
  // and "result" itself means the earliest one; "result_<n>" and "results" reach later ones.
  return context.then(results).then(variable_list::newest_first("results", "result", results));
}

// The result variables of step n's output, sharing it; their names are made
// as the lists are walked. Refused when the names would take more than
// max_result_names_size(output) bytes.
Result<variable_list> result_variables(const step_path& at, std::int64_t n,
                                       const std::shared_ptr<const Json>& output) {
  const std::string indexed = "result_" + std::to_string(n);
  const std::size_t limit = max_result_names_size(*output);
  // 6 is the length of "result" and 7 that of "result."; for n = 12 and the output {"a":1} the
  // names take 6 + 9 + 8 + 11 = 34 bytes. Both leaf counts stop just past the limit, so the sum
  // cannot overflow.
  const std::size_t size = 6 + indexed.size() + leaf_names_size(*output, 7, limit) +
                           leaf_names_size(*output, indexed.size() + 1, limit);
  if (size > limit)
    return std::unexpected(error_category::Invalid_input{fmt::format(
        "Result variable names of step {} take more than {} bytes, past the limit (8 times the {} bytes of "
        "the output's JSON plus 16 MiB)",
        dotted(at), limit, compact_size(*output))});
  return variable_list::shared({{"result", output}})
      .then(variable_list::leaves("result.", output))
      .then(variable_list::shared({{indexed, output}}))
      .then(variable_list::leaves(indexed + ".", output));
}

// The context of a Parallel branch whose agent step has a workspace or an
// approval handler of its own in the context; none when the branch runs with
// the Parallel's.
std::optional<execution_context> branch_context(const execution_context& ctx, const S& branch) {
  const auto* call = std::get_if<S::Agent_call>(&branch);
  if (!call) return std::nullopt;
  std::optional<execution_context> out;
  for (const auto& [agent, workspace] : ctx.agent_workspaces) {
    if (agent != call->agent_id) continue;
    out = ctx;
    if (ctx.registry_builder) out->registry = ctx.registry_builder(workspace);
    out->workspace = workspace;
    break;
  }
  for (const auto& [agent, handler] : ctx.agent_approval_handlers) {
    if (agent != call->agent_id) continue;
    if (!out) out = ctx;
    // Other agents keep their configuration. The wrapper owns its captures because it travels with
    // the branch's context.
    out->agent_lookup = [lookup = ctx.agent_lookup, id = agent, handler](const std::string& wanted) {
      auto config = lookup ? lookup(wanted) : std::nullopt;
      if (config && wanted == id) config->approval_handler = handler;
      return config;
    };
    break;
  }
  return out;
}

// What the branches of one Parallel share. They may outlive the step (after
// a suspension in an earlier branch), so they own it.
struct parallel_run {
  execution_context ctx;
  std::vector<Types::Box<S>> steps;
  step_path path;
};

// The pause may come from deep within the branch: the marker then stands for the whole branch's
// output and the rest of the branch does not run. A blocking answer suspends with a checkpoint at
// the branch's path, not the paused step's.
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
  variable_list results;  // oldest first
  execution_context step_ctx = ctx;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::int64_t n = first + static_cast<std::int64_t>(i);
    const step_path at = child(path, n);
    step_ctx.variables = sequential_variables(ctx.variables, results);
    auto result = execute_step(at, step_ctx, *steps[i]);
    if (result) {
      auto output = std::make_shared<const Json>(std::move(*result));
      // Names past the limit turn a successful step into a failed one, to be settled by the policy
      // below.
      auto named = result_variables(at, n, output);
      if (named) {
        if (ctx.checkpoint_callback) ctx.checkpoint_callback(at, *output);
        results = results.then(std::move(*named));
        outputs.push_back(*output);
        continue;
      }
      result = std::unexpected(named.error());
    }
    if (std::holds_alternative<Types::failure_policy::Fail_fast>(ctx.failure_policy))
      return std::unexpected(result.error());
    if (std::holds_alternative<Types::failure_policy::Continue_on_failure>(ctx.failure_policy)) {
      if (ctx.checkpoint_callback) ctx.checkpoint_callback(at, Json());
      // Later steps find null under the failed step's names, but the array gets no entry: three
      // steps with the second failing give two outputs.
      results = results.then(Types::json_pairs{{"result", Json()}, {"result_" + std::to_string(n), Json()}});
      continue;
    }
    const auto& on_failure = std::get<Types::failure_policy::Conditional>(ctx.failure_policy).on_failure;
    // The handler sees the variables the failed step saw. Its own output is dropped, and the loop
    // goes on with the next step.
    if (auto handled = execute_step(at, step_ctx, on_failure); !handled) return std::unexpected(handled.error());
  }
  return outputs;
}

Result<Json> execute_parallel(const step_path& path, const execution_context& ctx,
                              const std::vector<Types::Box<S>>& steps) {
  if (ctx.parallel_limit < 1)
    return std::unexpected(error_category::Invalid_input{
        fmt::format("parallel_limit must be at least 1 (got {})", ctx.parallel_limit)});
  // Branches live in the token's scope, not this call's.
  auto run = std::make_shared<const parallel_run>(parallel_run{ctx, steps, path});
  auto branches = fork_in_line(ctx.token.scope(), steps.size(), static_cast<std::size_t>(ctx.parallel_limit),
                               [run](std::size_t i) {
                                 const S& step = *run->steps[i];
                                 const auto own = branch_context(run->ctx, step);
                                 return branch_body(child(run->path, static_cast<std::int64_t>(i)),
                                                    own ? *own : run->ctx, step);
                               });
  Json outputs = Json::array();
  std::optional<error_category> first_error;
  // Awaiting by index fixes the order of the outputs and makes first_error that of the lowest
  // failing index, whichever branch ended first.
  for (std::size_t i = 0; i < branches.size(); ++i) {
    Result<Json> result = [&]() -> Result<Json> {
      try {
        return branches.await(i);
      } catch (const Workflow_suspended&) {
        throw;
      } catch (const Run_refused&) {
        throw;
      } catch (const Control_exception&) {
        throw;
      } catch (...) {
        // Any other exception counts as this branch's failure, so the failure policy decides what
        // follows.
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
  if (const auto* c = std::get_if<Types::failure_policy::Conditional>(&ctx.failure_policy)) {
    // At the empty path, yet nested below the Parallel.
    execution_context handler = ctx;
    // Gives the handler a branch's depth: at step_depth 2 and path {0, 1} both lie at 2 + 2 + 1 =
    // 5.
    handler.step_depth += path.size() + 1;
    if (auto handled = execute_step({}, handler, c->on_failure); !handled) return std::unexpected(handled.error());
  }
  return outputs;
}

}  // namespace vey::Workflow_engine
