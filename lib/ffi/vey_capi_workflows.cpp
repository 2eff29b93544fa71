// Workflow, approval and parallel-invocation handlers.
#include <fmt/format.h>

#include "core/engine/approval.hpp"
#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_parse.hpp"
#include "ffi/vey_capi_reply.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "runtime/runtime_workflows.hpp"

namespace vey::Vey_capi {

using Types::error_category;
namespace W = Workflow_engine;

namespace {

// The work's reply, or the failure's printed text as an error reply.
std::optional<std::string> replying(int runtime_id, std::function<std::string(Runtime::t&)> work) {
  // nullopt is kept for a runtime that has no state or whose dispatch yields nothing. Everything
  // that goes wrong inside the work comes back as reply text instead, so a caller can tell the two
  // apart.
  if (!get_state(runtime_id)) return std::nullopt;
  return dispatch(runtime_id, [&](worker& w) {
    // The work runs inside capture, so a thrown failure becomes an error value here and is turned
    // into a reply on the worker, instead of leaving the dispatched lambda as an exception.
    auto reply = capture([&] { return work(w.runtime()); });
    return reply ? std::move(*reply) : error_json(reply.error());
  });
}

// A missing result is still sent, as the text null under the same key, so the reply has one shape
// whether or not the workflow produced something.
std::string result_reply(const std::optional<Types::workflow_result>& result) {
  return ok_reply({{"result", result ? Types::workflow_result_to_json(*result).dump() : "null"}});
}

// A handler id takes precedence: when the configuration carries both an id and webhook fields, the
// url, secret and timeout are ignored.
Engine::approval_handler handler_of(const approval_handler_config& config) {
  if (config.handler_id)
    return Engine::approval_handler::Sync_callback{host_approval_callback(static_cast<int>(*config.handler_id))};
  return Engine::approval_handler::Webhook_approval{config.url, config.secret, config.timeout};
}

// The status is "ok" even when some agents failed, because it only says that the invocation as a
// whole ran. With three specs of which one failed, successes holds two entries and failures one,
// so callers have to look at failures themselves.
Json parallel_reply(const Runtime::parallel_result& result) {
  Json successes = Json::array(), failures = Json::array();
  for (const auto& [spec, output] : result.successes)
    successes.push_back(Json::object({{"agent_id", spec.agent_id}, {"result", output}}));
  for (const auto& [spec, error] : result.failures)
    failures.push_back(Json::object({{"agent_id", spec.agent_id}, {"error", Types::error_category_to_json(error)}}));
  return Json::object({{"status", "ok"},
                       {"successes", std::move(successes)},
                       {"failures", std::move(failures)},
                       {"merged", result.merged ? *result.merged : Json()}});
}

}  // namespace

// The returned callback captures only the integer id, by value. It can therefore be stored in an
// agent and called long after this function has returned.
std::function<Approval::approval_outcome(const Engine::approval_request&)> host_approval_callback(int handler_id) {
  return [handler_id](const Engine::approval_request& request) -> Approval::approval_outcome {
    Json metadata = Json::object();
    for (const auto& [name, value] : request.metadata) metadata.push_back(name, value);
    const std::string text = Json::object({{"agent_id", request.agent_id},
                                           {"tool_name", request.tool_name},
                                           {"tool_input", request.tool_input},
                                           {"pending_action", request.pending_action},
                                           {"metadata", std::move(metadata)}})
                                 .dump();
    // The host's reply is read in steps that end differently. Empty text is a timeout, text that
    // is not JSON throws, and valid JSON that does not describe an outcome is again a timeout. A
    // reply of {} that the outcome reader rejects thus ends as Timeout, while a reply of "yes"
    // without JSON quotes throws.
    const std::string reply = invoke_python_handler(handler_id, text);
    if (reply.empty()) return Approval::approval_outcome::Timeout{};
    auto json = Json::parse(reply);
    if (!json) throw std::runtime_error("approval handler reply is not JSON: " + json.error());
    auto outcome = Approval::outcome_of_json(*json);
    if (!outcome) return Approval::approval_outcome::Timeout{};
    return *outcome;
  };
}

// Each stage returns its own error reply and stops, so a definition that fails to parse or to pass
// a check is never registered or run. Parse failures carry the bare reader text, while later ones
// are prefixed with "submit_workflow failed: ".
std::optional<std::string> do_submit_workflow(int runtime_id, const std::string& workflow_json) {
  return replying(runtime_id, [&](Runtime::t& rt) -> std::string {
    auto json = Json::parse(workflow_json);
    if (!json) return error_json(json.error());
    auto def = parse_workflow(*json);
    if (!def) return error_json(def.error());
    // Registered, so that a run suspended at an approval can be resumed.
    if (auto ok = Runtime::check_definition(*def); !ok)
      return error_json("submit_workflow failed: " + error_json_text(ok.error()));
    // A changed definition would reach the runs suspended under its id.
    auto stored = Runtime::check_resubmission(rt, *def);
    if (!stored) return error_json("submit_workflow failed: " + error_json_text(stored.error()));
    // The definition and the stored value are moved away here, so any check that reads them has to
    // stay above this line.
    auto registered = Runtime::register_workflow(rt, W::registered_workflow{std::move(*def)}, std::move(*stored));
    auto run = Runtime::submit_workflow(rt, *registered);
    if (!run) return error_json("submit_workflow failed: " + error_json_text(run.error()));
    return R"({"status": "ok", "workflow_run_id": ")" + *run + "\"}";
  });
}

// Returns 0 only when the approval went through. An unknown runtime, a thrown failure and a
// refused approval all give -1, and the reason is neither logged nor returned.
int do_approve_workflow(int runtime_id, const std::string& run_id, const std::string& approver) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    auto approved = capture([&] { return Runtime::approve_workflow(w.runtime(), run_id, approver).has_value(); });
    // Two layers are tested: the outer value says that nothing was thrown, the inner bool that the
    // runtime accepted the approval.
    return approved && *approved ? 0 : -1;
  });
  return code.value_or(-1);
}

std::optional<std::string> do_resume_workflow(int runtime_id, const std::string& run_id) {
  return replying(runtime_id, [&](Runtime::t& rt) {
    auto resumed = Runtime::resume_workflow(rt, run_id);
    if (!resumed) return error_json("resume_workflow failed: " + error_json_text(resumed.error()));
    return result_reply(*resumed);
  });
}

int do_workflow_cancel(int runtime_id, const std::string& /*run_id*/) {
  (void)get_state(runtime_id);
  return -1;
}

// The handler is given to the agents listed at the time of the call; agents registered afterwards
// are not reached by this function. The configuration is fully parsed before the loop, so a
// malformed one changes no agent.
int do_register_approval_handler(int runtime_id, const std::string& config_json) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    auto registered = capture([&]() -> std::expected<void, std::string> {
      auto json = Json::parse(config_json);
      if (!json) return std::unexpected(json.error());
      auto config = parse_approval_handler(*json);
      if (!config) return std::unexpected(config.error());
      const auto handler = handler_of(*config);
      // Each agent is a copy, so setting its handler has no effect on the runtime until the copy
      // is registered again below.
      for (auto agent : Runtime::list_agents(w.runtime())) {
        // An agent that already has a handler keeps it, so this call fills gaps and does not
        // replace earlier choices.
        if (agent.approval_handler) continue;
        agent.approval_handler = handler;
        (void)Runtime::register_agent(w.runtime(), std::move(agent));
      }
      return {};
    });
    // A thrown failure sits in the outer value and a returned parse error in the inner one. Both
    // are flattened into one text, where empty stands for success.
    std::string failure = !registered ? registered.error() : !*registered ? registered->error() : "";
    if (failure.empty()) return 0;
    fd_log("[do_register_approval_handler] EXCEPTION: " + failure);
    return -1;
  });
  return code.value_or(-1);
}

// Returns 0 when the approval was resumed, -2 when the outcome is valid JSON but unreadable or
// unusable, and -1 for everything else. For example, a cut-off text such as {"a": gives -1, since
// it already fails as JSON, while a well-formed object that the outcome reader rejects gives -2.
int do_resume_approval(int runtime_id, const std::string& run_id, const std::string& outcome_json) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    auto json = Json::parse(outcome_json);
    if (!json) {
      fd_log("[do_resume_approval] EXCEPTION: " + json.error());
      return -1;
    }
    auto outcome = Approval::outcome_of_json(*json);
    // A decision that could not travel on is answered as one that does not
    // read, before the pending approval is taken.
    std::expected<void, std::string> usable;
    // usable starts out as success and is only filled in when an outcome was read. The log line
    // below must therefore test outcome first to pick the error that really exists.
    if (outcome) usable = Approval::check_outcome(*outcome);
    if (!outcome || !usable) {
      fd_log("[do_resume_approval] outcome parse error: " + (outcome ? usable.error() : outcome.error()));
      return -2;
    }
    // The outer result reports a throw and the inner one an error returned by the runtime. Both
    // end in -1 but are logged with different wording.
    auto resumed = capture([&] { return Runtime::resume_approval(w.runtime(), run_id, *outcome, "python"); });
    if (!resumed) {
      fd_log("[do_resume_approval] EXCEPTION: " + resumed.error());
      return -1;
    }
    if (!*resumed) {
      fd_log("[do_resume_approval] resume_approval error: " + error_json_text(resumed->error()));
      return -1;
    }
    return 0;
  });
  return code.value_or(-1);
}

std::optional<std::string> do_invoke_parallel(int runtime_id, const std::string& request_json) {
  return replying(runtime_id, [&](Runtime::t& rt) {
    auto json = Json::parse(request_json);
    if (!json) return error_json(json.error());
    auto request = parse_parallel_request(*json);
    if (!request) return error_json(request.error());
    // The parsed request has its own spec type, so the fields are copied over one by one; a field
    // added to both types has to be added here too.
    std::vector<Runtime::parallel_spec> specs;
    for (const auto& s : request->specs)
      specs.push_back(Runtime::parallel_spec{
          .agent_id = s.agent_id, .input = s.input, .blocking_approval = s.blocking_approval});
    // Failing fast is the default, and a request has to ask explicitly to continue after a
    // failure.
    Types::failure_policy policy = Types::failure_policy::Fail_fast{};
    if (request->continue_on_failure) policy = Types::failure_policy::Continue_on_failure{};
    auto result = Runtime::invoke_parallel(rt, specs, request->parallel_limit, policy);
    // Only a failure of the whole invocation arrives here; failures of single agents are reported
    // inside the result.
    if (!result) return error_json(error_json_text(result.error()));
    return parallel_reply(*result).dump();
  });
}

}  // namespace vey::Vey_capi
