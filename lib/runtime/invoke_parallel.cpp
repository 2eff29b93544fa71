// Several agent invocations at once, each run as an agent step.
#include <fmt/format.h>

#include "platform/text.hpp"
#include "runtime/runtime_workflows.hpp"

namespace vey::Runtime {

using Types::error_category;
namespace W = Workflow_engine;

namespace {

// Builds the context that every branch copies. Its callbacks capture the runtime by reference, so
// the runtime must outlive the branches. The registry is built for the runtime's workspace, and
// registry_builder makes one for another workspace on demand.
W::execution_context shared_context(t& rt, const Cancellation::token& token, std::int64_t limit,
                                    const Types::failure_policy& policy) {
  Engine::run_options base;
  base.run_id = rt.runtime_run_id;
  base.network = rt.network;
  base.host_lock = rt.host_lock;
  return W::execution_context{
      .variables = {},
      .token = token,
      .agent_lookup = [&rt](const std::string& id) { return Types::htbl_get(rt.agents, id); },
      .tool_lookup = [&rt](const std::string& name) { return find_tool_across_agents(rt, name); },
      .model = rt.services.llm,
      .registry = per_call_registry(rt, rt.workspace),
      .parallel_limit = limit,
      .failure_policy = policy,
      .workflow_lookup = [&rt](const std::string& id) { return find_registered_workflow(rt, id); },
      .workflow_id = [] { return std::optional<std::string>(); },
      .workspace = rt.workspace,
      .registry_builder = [&rt](const Workspace::t& ws) -> std::shared_ptr<const Tool_registry> {
        return per_call_registry(rt, ws);
      },
      .parallel_approval = [&rt](const Engine::Approval_pending::info& p) { return parallel_approval_cb(rt, p); },
      .run_base = std::move(base),
  };
}

// Copies the shared context and changes only what the spec asks for, so one branch's workspace or
// approval handler does not show up in another.
W::execution_context spec_context(t& rt, const W::execution_context& shared, const parallel_spec& spec) {
  W::execution_context ctx = shared;
  if (spec.workspace) {
    // Registry and workspace change together: the file and bash handlers are built for a given
    // workspace, and leaving the old registry would keep them on the old one.
    ctx.registry = per_call_registry(rt, *spec.workspace);
    ctx.workspace = *spec.workspace;
  }
  if (spec.approval_handler)
    ctx.agent_lookup = [lookup = shared.agent_lookup, id = spec.agent_id,
                        handler = *spec.approval_handler](const std::string& wanted) {
      auto config = lookup(wanted);
      // The handler is attached only to the spec's own agent. Other agents looked up during the
      // branch keep the approval handler they have.
      if (config && wanted == id) config->approval_handler = handler;
      return config;
    };
  return ctx;
}

// Runs one spec as a single agent step; a missing input becomes an empty string. A pending
// approval is answered as a JSON object with status "suspended", so it counts among the successes,
// and merge receives it as well.
Result<Json> branch(t& rt, const W::execution_context& ctx, const parallel_spec& spec) {
  const Types::workflow_step step =
      Types::workflow_step::Agent_call{spec.agent_id, spec.input.value_or(""), std::nullopt};
  try {
    return W::execute_step({}, ctx, step);
  } catch (const Engine::Approval_pending& pause) {
    const auto& p = pause.pending();
    // The key returned by the store is given out as run_id, the handle for the suspended branch.
    const std::string key = store_pending_approval(rt, p, "[invoke_parallel]");
    return Json::object({{"status", "suspended"},
                         {"run_id", key},
                         {"agent_id", p.agent_id},
                         {"tool_name", p.tool_name},
                         {"expires_at", p.expires_at}});
  }
}

Result<parallel_result> run_all(t& rt, const std::vector<parallel_spec>& specs, std::int64_t limit,
                                const Types::failure_policy& policy,
                                const std::function<Json(const std::vector<Json>&)>& merge,
                                const Cancellation::token& token) {
  // Each invocation's context is made when its turn comes, on its thread.
  struct shared_run {
    W::execution_context ctx;
    std::vector<parallel_spec> specs;
  };
  // The specs are copied and held by a shared pointer that the worker lambda also owns, so the
  // branches do not depend on the caller's vector.
  auto run = std::make_shared<const shared_run>(shared_run{shared_context(rt, token, limit, policy), specs});
  auto runs = fork_in_line(token.scope(), specs.size(), static_cast<std::size_t>(limit), [&rt, run](std::size_t i) {
    const parallel_spec& spec = run->specs[i];
    return branch(rt, spec_context(rt, run->ctx, spec), spec);
  });
  parallel_result out;
  std::vector<Json> outputs;
  // Results are awaited by index, so successes and failures follow the order of the specs, not the
  // order in which branches finish.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Result<Json> r = [&]() -> Result<Json> {
      try {
        return runs.await(i);
      } catch (const Control_exception&) {
        // Control exceptions must travel on unchanged; the handler below would otherwise turn them
        // into an ordinary failed branch.
        throw;
      } catch (...) {
        return std::unexpected(error_category::Internal{Text::current_exception_text()});
      }
    }();
    if (r) {
      // The copy into outputs must come before the move on the next line. Outputs holds successes
      // only: if the second of three specs fails, it has two entries, and index 1 belongs to the
      // third spec.
      outputs.push_back(*r);
      out.successes.emplace_back(specs[i], std::move(*r));
    } else {
      out.failures.emplace_back(specs[i], r.error());
    }
  }
  if (merge) out.merged = merge(outputs);
  // The policy is applied after every branch has been awaited and merge has run. Under Fail_fast
  // the error returned is that of the lowest failing index, and the successes are dropped.
  if (!out.failures.empty() && std::holds_alternative<Types::failure_policy::Fail_fast>(policy))
    return std::unexpected(out.failures.front().second);
  return out;
}

}  // namespace

Result<parallel_result> invoke_parallel(t& rt, const std::vector<parallel_spec>& specs, std::int64_t parallel_limit,
                                        Types::failure_policy policy,
                                        std::function<Json(const std::vector<Json>&)> merge,
                                        std::optional<Cancellation::token> token) {
  // No specs give an empty result without calling merge. This comes before the limit check, so an
  // empty list succeeds even with a limit of 0.
  if (specs.empty()) return parallel_result{};
  // A limit below 1 must stop here, because run_all casts it to an unsigned size, where -1 would
  // become a huge number.
  if (parallel_limit < 1)
    return std::unexpected(
        error_category::Invalid_input{fmt::format("parallel_limit must be at least 1 (got {})", parallel_limit)});
  // With a caller's token, the threads are started in that token's scope, and no scope is opened
  // here.
  if (token) return run_all(rt, specs, parallel_limit, policy, merge, *token);
  // The invocations' threads belong to a scope of their own, joined before
  // the answer.
  return Scope::run(rt.cancellation_root.token(), [&](Scope& scope) {
    return run_all(rt, specs, parallel_limit, policy, merge, Cancellation::create_token(scope));
  });
}

}  // namespace vey::Runtime
