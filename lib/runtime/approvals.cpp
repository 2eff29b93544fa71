// Pending tool approvals: their stored form, the parallel branches' callback,
// the tool lookup of workflow contexts, and the resumption of a paused run.
#include <fmt/format.h>

#include <atomic>

#include "platform/text.hpp"
#include "core/engine/webhook.hpp"
#include "core/types/message.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/runtime_workflows.hpp"

namespace vey::Runtime {

using Types::error_category;
using O = Approval::approval_outcome;

namespace {

// Of these members, resume_approval reads back agent_id, tool_name, tool_input and conv_snapshot.
// Their keys must stay the same on both sides, also for pauses that were stored before a restart.
Json pending_payload(const std::string& persist_id, const Engine::Approval_pending::info& p) {
  return Json::object({
      {"persist_id", persist_id},
      {"runtime_run_id", p.run_id},
      {"agent_id", p.agent_id},
      {"tool_name", p.tool_name},
      {"tool_input", p.tool_input},
      {"conv_snapshot", Types::conversation_to_json(p.conversation)},
      {"engine_pending_payload", p.payload},
      {"expires_at", p.expires_at},
      {"created_at", Clock::now()},
  });
}

error_category not_found(const std::string& key) {
  return error_category::Invalid_input{
      fmt::format("resume_approval: pending approval not found or expired (run_id={})", key)};
}

// A missing or non-text member does not fail the resumption by itself: a payload without agent_id
// is simply looked up as agent "unknown".
std::string text_member(const Json& payload, std::string_view key) {
  const Json* v = payload.find(key);
  return v && v->is_string() ? v->as_string() : "unknown";
}

// Takes the stored pause for this call alone: nothing when it did, else the
// answer of the caller that did not (another process or runtime took it
// first, or the delete failed and left it in place).
std::optional<error_category> take(t& rt, const std::string& key) {
  auto taken = rt.services.persistence.delete_pending_approval(key);
  if (!taken) {
    const std::string text = string_of_error_category(taken.error());
    Log::error("resume_approval: delete failed: " + text);
    return error_category::Internal{"resume_approval: delete_pending_approval failed: " + text};
  }
  if (!*taken) return not_found(key);
  return std::nullopt;
}

// The last branch takes whatever is left for Escalated, and std::get throws for anything else, so
// a new kind of outcome needs a branch of its own here.
void publish_outcome(t& rt, const O& outcome, const std::string& approver) {
  if (std::holds_alternative<O::Approved>(outcome))
    rt.publish(Types::event::Approval_granted{approver});
  else if (std::holds_alternative<O::Timeout>(outcome))
    rt.publish(Types::event::Approval_timeout{});
  else if (const auto* r = std::get_if<O::Rejected>(&outcome))
    rt.publish(Types::event::Approval_rejected{r->reason, approver});
  else if (const auto* m = std::get_if<O::Modified>(&outcome))
    rt.publish(Types::event::Approval_modified{m->new_input, approver});
  else
    rt.publish(Types::event::Approval_escalated{std::get<O::Escalated>(outcome).target, approver});
}

// Must not be given Rejected or Timeout: they would fall through to the last line and read as
// approved. resume_approval returns for both before it builds the answer.
Json tool_result(const O& outcome, const std::string& tool_name) {
  if (const auto* m = std::get_if<O::Modified>(&outcome))
    return Json::object({{"status", "approved_with_modifications"}, {"new_input", m->new_input}});
  if (const auto* e = std::get_if<O::Escalated>(&outcome))
    return Json::object({{"status", "escalated"}, {"target", e->target}});
  return Json::object({{"status", "approved"}, {"message", fmt::format("approval granted for {}", tool_name)}});
}

// The agent's own handler deciding a request that the resumed outcome does
// not answer.
O ask_own_handler(t& rt, const std::optional<Engine::approval_handler>& own, const Engine::approval_request& r) {
  using A = Engine::approval_handler;
  // Without a handler the request is rejected instead of left waiting. A webhook is asked only
  // when the runtime has a network; a webhook without one, like the other kinds of handler,
  // reaches the throw below, which pauses the run again. resume_approval catches that exception
  // and stores the new pause.
  if (!own) return O::Rejected{"no approval handler for agent " + r.agent_id};
  if (const auto* sync = std::get_if<A::Sync_callback>(&*own)) return sync->ask(r);
  if (const auto* hook = std::get_if<A::Webhook_approval>(&*own); hook && rt.network)
    return Webhook::send_webhook_approval(hook->url, hook->secret, hook->timeout, r);
  Json action = r.pending_action;
  action.push_back("allowed_roles", Json::array());
  throw Engine::Approval_pending(Engine::Approval_pending::info{rt.runtime_run_id, r.agent_id, r.tool_name,
                                                                r.tool_input, r.conversation, std::move(action),
                                                                Clock::now() + Approval::default_timeout});
}

// The agent with a handler that answers `outcome` once, for the stored tool
// call only.
Engine::agent_config answering_once(t& rt, Engine::agent_config agent, const O& outcome, const std::string& tool_name,
                                    const Json& tool_input) {
  // Shared, so that copies of the callback use one flag, and atomic, so that of several tool calls
  // running in parallel only one can receive the outcome.
  auto used = std::make_shared<std::atomic<bool>>(false);
  // Copied before the field is overwritten below; read afterwards, it would be the new callback,
  // which would then ask itself.
  auto own = agent.approval_handler;
  agent.approval_handler = Engine::approval_handler::Sync_callback{
      [&rt, used, own, outcome, tool_name, tool_input](const Engine::approval_request& r) -> O {
        // The flag is tested last, so a call with another name or input does not use the outcome
        // up. If the model makes the approved call twice with the same input, the first gets the
        // stored decision and the second goes to the agent's own handler.
        if (r.tool_name == tool_name && r.tool_input == tool_input && !used->exchange(true)) return outcome;
        return ask_own_handler(rt, own, r);
      }};
  return agent;
}

// The lookup of agents keeps a reference to `rt`, so these options must not outlive the runtime.
// The continued run carries the runtime's own run id, not the id its pause was stored under.
Engine::run_options continued_run_options(t& rt, Types::conversation conversation) {
  Engine::run_options o;
  o.run_id = rt.runtime_run_id;
  o.tool_call_hooks = rt.tool_call_hooks.get();
  o.tool_semaphore = rt.task_semaphore;
  o.parallel_tool_execution = rt.parallel_tool_execution;
  o.on_event = rt.publish;
  o.conversation = std::move(conversation);
  o.find_agent = [&rt](const std::string& id) { return Types::htbl_get(rt.agents, id); };
  o.network = rt.network;
  o.host_lock = rt.host_lock;
  return o;
}

// The conversation with the waiting call answered by the outcome.
Types::conversation answered(Types::conversation conversation, const O& outcome, const std::string& tool_name) {
  // A tool message must name the call it answers. The first call of a closing assistant message is
  // taken for the waiting one, and its name goes before the stored tool name. If the conversation
  // is empty or ends otherwise, the message carries the id "unknown" and the stored name.
  std::string call_id = "unknown", call_name = tool_name;
  if (!conversation.messages.empty()) {
    const auto& last = conversation.messages.back();
    if (last.role == Types::message_role::Assistant && last.tool_calls && !last.tool_calls->empty()) {
      call_id = last.tool_calls->front().id;
      call_name = last.tool_calls->front().name;
    }
  }
  conversation.messages.push_back(Types::message{
      .role = Types::message_role::Tool,
      .content_blocks = Message::content_of_string(tool_result(outcome, tool_name).dump()),
      .tool_calls = std::nullopt,
      .tool_call_id = call_id,
      .name = call_name,
      .reasoning_content = std::nullopt,
  });
  return conversation;
}

}  // namespace

std::string store_pending_approval(t& rt, const Engine::Approval_pending::info& pending,
                                   const std::string& log_prefix) {
  // Each pause gets a fresh id, separate from the run's, so several pauses of one run can be
  // stored side by side. The pause is saved under this id, which is therefore the key to resume it
  // with.
  const std::string persist_id = Types::Session_id::to_string(Types::Session_id::create());
  if (auto saved = rt.services.persistence.save_pending_approval(persist_id, pending.agent_id,
                                                                 pending_payload(persist_id, pending),
                                                                 pending.expires_at);
      !saved)
    Log::error(fmt::format("{} save_pending_approval failed (agent={} tool={}): {}", log_prefix, pending.agent_id,
                           pending.tool_name, string_of_error_category(saved.error())));
  rt.publish(Types::event::Approval_requested{
      .prompt = fmt::format("Approval required for tool {} on agent {}", pending.tool_name, pending.agent_id),
      .allowed_roles = {},
  });
  return persist_id;
}

std::optional<Types::tool_descriptor> find_tool_across_agents(t& rt, const std::string& name) {
  std::optional<Types::tool_descriptor> found;
  Types::htbl_iter(rt.agents, [&](const std::string&, const Engine::agent_config& agent) {
    // The iteration cannot be stopped, so the test of `found` keeps the first match. When several
    // agents have a tool of this name, the table's order decides.
    if (!found) found = Tool_registry::find_descriptor(agent.tools, name);
  });
  return found;
}

Workflow_engine::parallel_answer parallel_approval_cb(t& rt, const Engine::Approval_pending::info& pending) {
  return {.block = false, .persist_id = store_pending_approval(rt, pending, "[workflow_parallel]")};
}

// Success means that the decision was accepted, not that the run has finished: it is also answered
// for a rejection or timeout, which continue nothing, and for a run that pauses again at another
// call. A new pause has its own id, which is logged here and not returned.
Result<void> resume_approval(t& rt, const std::string& key, const O& outcome, const std::string& approver) {
  // 1. A decision that could not travel on leaves the pause where it is.
  if (auto ok = Approval::check_outcome(outcome); !ok)
    return std::unexpected(error_category::Invalid_input{"resume_approval: " + ok.error()});

  // 2. The stored pause.
  auto loaded = rt.services.persistence.load_pending_approval(key);
  if (!loaded) {
    const std::string text = string_of_error_category(loaded.error());
    Log::error(fmt::format("resume_approval: load failed (run_id={}): {}", key, text));
    return std::unexpected(error_category::Internal{"resume_approval: load_pending_approval failed: " + text});
  }
  // The outer result tells whether the store could be read, the inner one whether it holds this
  // pause.
  if (!*loaded) return std::unexpected(not_found(key));
  const Json& payload = **loaded;
  const std::string agent_id = text_member(payload, "agent_id");
  const std::string tool_name = text_member(payload, "tool_name");
  const Json* input = payload.find("tool_input");
  // A payload without input yields a default Json, and the one-time answer then matches only a
  // call whose input equals that.
  const Json tool_input = input ? *input : Json();
  Types::conversation conversation;
  const Json* snapshot = payload.find("conv_snapshot");
  if (auto decoded = Types::conversation_of_json(snapshot ? *snapshot : Json()))
    conversation = std::move(*decoded);
  else
    Log::error("resume_approval: conv_snapshot decode failed: " + decoded.error());

  // 3. The pause taken, by this call only, before anything is published or
  // continued; then the agent and the outcome's event.
  auto agent = Types::htbl_get(rt.agents, agent_id);
  // The agent is looked up above but tested only after the take, so a pause of an unregistered
  // agent is used up as well, and a second attempt with the same key finds nothing.
  if (auto refused = take(rt, key)) return std::unexpected(std::move(*refused));
  if (!agent) {
    rt.publish(Types::event::Approval_handler_missing{agent_id, tool_name});
    return std::unexpected(
        error_category::Invalid_input{fmt::format("resume_approval: agent '{}' not registered", agent_id)});
  }
  publish_outcome(rt, outcome, approver);
  // These two end here: the event is their only effect, and the agent is not run again.
  if (std::holds_alternative<O::Rejected>(outcome) || std::holds_alternative<O::Timeout>(outcome)) return {};

  // 4. The run continued with the decision as the waiting call's result.
  auto config = answering_once(rt, std::move(*agent), outcome, tool_name, tool_input);
  auto registry = per_call_registry(rt, rt.workspace);
  auto options = continued_run_options(rt, answered(std::move(conversation), outcome, tool_name));
  Result<Types::conversation> run = [&]() -> Result<Types::conversation> {
    // The order of the handlers matters. A new pause is an expected ending and is caught first; a
    // Control_exception passes on unchanged; the last handler, which would otherwise swallow both,
    // turns what remains into an Internal error.
    try {
      return Scope::run(rt.cancellation_root.token(), [&](Scope& scope) -> Result<Types::conversation> {
        auto token = Cancellation::create_token(scope);
        auto result = Engine::run_agent(options, token, config, "Approval resolved; please continue.",
                                        rt.services.llm, *registry);
        if (!result) return std::unexpected(result.error().error);
        return std::move(result->conversation);
      });
    } catch (const Engine::Approval_pending& again) {
      // Another call of the continued run waits: it is stored like any pause.
      const std::string next = store_pending_approval(rt, again.pending(), "[resume_approval]");
      Log::info(fmt::format("resume_approval: run paused again for tool {} (run_id={})", again.pending().tool_name, next));
      set(rt, again.pending().conversation);
      // Returned as a success, so the code after the lambda keeps the conversation up to the new
      // pause as it would that of a finished run.
      return again.pending().conversation;
    } catch (const Control_exception&) {
      throw;
    } catch (...) {
      const std::string text = Text::current_exception_text();
      Log::error("resume_approval: re-dispatch raised: " + text);
      return std::unexpected(error_category::Internal{"resume_approval re-dispatch raised: " + text});
    }
  }();
  // The stored pause was taken before the run began, so after a failure here the same key cannot
  // be resumed again.
  if (!run) {
    Log::error("resume_approval: re-dispatch failed: " + string_of_error_category(run.error()));
    return std::unexpected(run.error());
  }
  set(rt, std::move(*run));
  return {};
}

}  // namespace vey::Runtime
