// The tool batch of one answer: the calls with their hooks, semaphore and
// events, then the approval and hand-off protocols.
#include <exception>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/engine/engine_run.hpp"
#include "core/engine/template.hpp"
#include "core/engine/tool_prompt.hpp"
#include "core/engine/webhook.hpp"
#include "core/types/message.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vey::Engine::detail {

namespace {

using E = Types::event;
using H = Types::handler_result;
using Types::error_category;

constexpr std::size_t kPreviewBytes = 500;

std::string compact_text(const Json& value) {
  auto text = value.write();
  return text ? std::move(*text) : value.write_indented();
}

// The compact JSON of a result, cut after 500 bytes with the full length
// named.
std::string preview_of(const Json& value) {
  std::string text = compact_text(value);
  if (text.size() <= kPreviewBytes) return text;
  const std::size_t total = text.size();
  text.resize(kPreviewBytes);
  return text + fmt::format("... ({} bytes total)", total);
}

Types::message system_message(std::string text) {
  Types::message m;
  m.role = Types::message_role::System;
  m.content_blocks = Message::content_of_string(std::move(text));
  return m;
}

// Releases one permit when the call ends, however it ends.
struct Permit {
  explicit Permit(Semaphore* s) : s_(s) {
    if (s_) s_->acquire(current_stop_token());
  }
  ~Permit() {
    if (s_) s_->release();
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  Semaphore* s_;
};

}  // namespace

round_outcome Run::tool_batch(const agent_config& agent, const Types::llm_response& response,
                              Types::conversation conversation) {
  const std::vector<Types::tool_call>& calls = *response.tool_calls;
  // 1-2. The assistant message and every call's result, in call order.
  Types::conversation c = add_assistant_message(std::move(conversation), response);
  const std::vector<H> results = invoke_all(agent, calls);
  c.messages.reserve(c.messages.size() + calls.size());
  // 3-4. Plain results become tool messages; hand-offs and approvals wait.
  std::vector<std::size_t> handoffs, approvals;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    if (std::holds_alternative<H::Handoff>(results[k])) {
      handoffs.push_back(k);
    } else if (std::holds_alternative<H::Approval_required>(results[k])) {
      approvals.push_back(k);
    } else {
      c = add_tool_result_message(std::move(c), calls[k], results[k]);
    }
  }
  // Steering texts.
  if (options_.steering_queue)
    for (auto& text : options_.steering_queue->drain_all()) c = add_user_feedback(std::move(c), text);
  // Hand-off, approval, or the next iteration.
  if (!handoffs.empty()) {
    if (handoffs.size() > 1)
      return fail(error_category::Invalid_input{"Multiple handoffs in one tool batch"}, std::move(c));
    if (!options_.enable_handoff)
      return fail(error_category::Invalid_input{"Tool returned Handoff but enable_handoff=false"}, std::move(c));
    if (!approvals.empty())
      return fail(error_category::Invalid_input{"Cannot mix Handoff and Approval_required in same batch"},
                  std::move(c));
    const auto& h = std::get<H::Handoff>(results[handoffs[0]]);
    return hand_off(agent, calls[handoffs[0]], h.target_agent_id, h.carry_context, h.task, std::move(c));
  }
  if (!approvals.empty()) {
    if (approvals.size() > 1)
      return fail(error_category::Invalid_input{"Multiple approvals in one tool batch not supported in v0.8.0"},
                  std::move(c));
    return approval_protocol(agent, calls[approvals[0]], std::get<H::Approval_required>(results[approvals[0]]),
                             std::move(c));
  }
  return round_next{std::move(c)};
}

// In parallel mode the calls run in line: each begins in call order as soon
// as a worker is free, the workers being this thread and the helper threads
// the runtime's allowance grants (none for a lone call). A batch of many calls
// so holds a bounded number of threads, not one per call. Every call is
// awaited, also when another fails, so none outlives the batch; the first
// failure in call order is then rethrown.
std::vector<H> Run::invoke_all(const agent_config& agent, const std::vector<Types::tool_call>& calls) {
  std::vector<H> results;
  results.reserve(calls.size());
  if (!options_.parallel_tool_execution) {
    for (const auto& call : calls) results.push_back(invoke_one(agent, call));
    return results;
  }
  auto jobs = fork_in_line(token_.scope(), calls.size(), calls.size(),
                           [this, &agent, &calls](std::size_t i) { return invoke_one(agent, calls[i]); });
  std::exception_ptr failure;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      results.push_back(jobs.await(i, std::stop_token{}));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

H Run::invoke_one(const agent_config& agent, const Types::tool_call& call) {
  try {
    // 1-2. Event, then the hooks' decision.
    const auto task_id = Types::Task_id::create();
    publish(E::Tool_invoked{task_id, call.name});
    const double t0 = Clock::now();
    Hook::hook_decision decision = Hook::hook_decision::Allow{};
    if (options_.tool_call_hooks)
      decision = Hook::run_chain(*options_.tool_call_hooks, {call.name, call.id, call.arguments, false});
    // 3-4. Blocked, or the call under the semaphore.
    H result;
    if (const auto* block = std::get_if<Hook::hook_decision::Block>(&decision)) {
      result = H::Error{error_category::Permission_denied{fmt::format("tool '{}'", call.name)},
                        "Blocked by hook: " + block->reason, false, {}};
    } else {
      const auto* modify = std::get_if<Hook::hook_decision::Modify>(&decision);
      Permit permit(options_.tool_semaphore.get());
      result = invoke_allow(agent, modify ? modify->arguments : call.arguments, call);
    }
    // 5-6. Events by the result's kind.
    const double duration_ms = (Clock::now() - t0) * 1000;
    if (const auto* e = std::get_if<H::Error>(&result)) {
      publish(E::Tool_failed{task_id, call.name, e->category});
    } else if (const auto* s = std::get_if<H::Success>(&result)) {
      publish(E::Tool_completed{task_id, call.name, duration_ms, preview_of(s->value)});
    } else {
      publish(E::Tool_completed{task_id, call.name, duration_ms, std::nullopt});
    }
    return result;
  } catch (const Control_exception&) {
    throw;
  } catch (...) {
    // Whatever else escaped (a hook, a callback) is this call's result.
    const std::string what = Text::current_exception_text();
    Log::warn(fmt::format("[engine] invoke_one crashed for tool {} (id={}): {}", call.name, call.id, what));
    return H::Error{error_category::Internal{"tool invocation crashed: " + what},
                    fmt::format("Tool '{}' invocation crashed: {}", call.name, what), false, {}};
  }
}

H Run::invoke_allow(const agent_config& agent, const Json& arguments, const Types::tool_call& call) {
  auto descriptor = find_tool(agent, call.name);
  if (!descriptor)
    return H::Error{error_category::Invalid_input{"Tool not found: " + call.name}, "Tool not found", false, {}};
  auto handler = registry_.resolve(call.name);
  if (!handler)
    return H::Error{error_category::Internal{"Tool handler not registered: " + call.name}, "Handler not registered",
                    false, {}};
  return execute_tool(token_, *descriptor, *handler, arguments, agent.middleware, options_.on_tool_progress, call.id,
                      agent.tool_timeout);
}

round_outcome Run::approval_protocol(const agent_config& agent, const Types::tool_call& call,
                                     const H::Approval_required& approval, Types::conversation conversation) {
  // Somebody must decide.
  if (!agent.approval_handler) {
    publish(E::Approval_handler_missing{agent.id, approval.tool_name});
    return fail(error_category::Internal{fmt::format("Approval_handler_missing for agent {} on tool {}", agent.id,
                                                     approval.tool_name)},
                std::move(conversation));
  }
  // The request.
  const approval_request request{
      agent.id,
      approval.tool_name,
      approval.tool_input,
      conversation,
      Json::object({{"tool_call_id", call.id},
                    {"tool_name", call.name},
                    {"tool_input", approval.tool_input},
                    {"prompt", approval.prompt}}),
      {}};
  const auto pause = [&]() -> round_outcome {
    Json roles = Json::array();
    for (const auto& role : approval.allowed_roles) roles.push_back(Json(role));
    throw Approval_pending(Approval_pending::info{
        options_.run_id, agent.id, approval.tool_name, approval.tool_input, std::move(conversation),
        Json::object({{"tool_call_id", call.id},
                      {"tool_name", approval.tool_name},
                      {"tool_input", approval.tool_input},
                      {"prompt", approval.prompt},
                      {"allowed_roles", std::move(roles)}}),
        Clock::now() + approval.timeout.value_or(Approval::default_timeout)});
  };
  // The handler's outcome.
  Approval::approval_outcome outcome;
  std::string approver;
  if (const auto* sync = std::get_if<approval_handler::Sync_callback>(&*agent.approval_handler)) {
    outcome = options_.host_lock ? options_.host_lock->run([&] { return sync->ask(request); }) : sync->ask(request);
    approver = "sync_local";
  } else if (const auto* hook = std::get_if<approval_handler::Webhook_approval>(&*agent.approval_handler);
             hook && options_.network) {
    outcome = Webhook::send_webhook_approval(hook->url, hook->secret, hook->timeout, request);
    approver = "webhook";
  } else {
    return pause();
  }
  // The outcome's tool message, or the escalation.
  using O = Approval::approval_outcome;
  H result;
  if (std::holds_alternative<O::Approved>(outcome)) {
    publish(E::Approval_granted{approver});
    result = H::Success{Json::object(
        {{"status", "approved"}, {"message", fmt::format("approval granted for {}", approval.tool_name)}})};
  } else if (std::holds_alternative<O::Timeout>(outcome)) {
    publish(E::Approval_timeout{});
    result = H::Error{error_category::Timeout{},
                      approver == "webhook" ? "webhook approval timed out" : "approval timed out", false, {}};
  } else if (const auto* rejected = std::get_if<O::Rejected>(&outcome)) {
    publish(E::Approval_rejected{rejected->reason, approver});
    result = H::Error{error_category::Permission_denied{"approval rejected"}, rejected->reason, false, {}};
  } else if (const auto* modified = std::get_if<O::Modified>(&outcome)) {
    publish(E::Approval_modified{modified->new_input, approver});
    result = invoke_one(agent, Types::tool_call{call.id, call.name, modified->new_input});
  } else {
    const auto& escalated = std::get<O::Escalated>(outcome);
    publish(E::Approval_escalated{escalated.target, approver});
    return hand_off(agent, call, escalated.target, true, std::nullopt, std::move(conversation));
  }
  return round_next{add_tool_result_message(std::move(conversation), call, result)};
}

round_outcome Run::hand_off(const agent_config& agent, const Types::tool_call& call, const std::string& target_id,
                            bool carry_context, const std::optional<std::string>& task,
                            Types::conversation conversation) {
  // 1-2. The target, and the event.
  std::optional<agent_config> target = options_.find_agent ? options_.find_agent(target_id) : std::nullopt;
  if (!target)
    return fail(error_category::Invalid_input{"Handoff target not found: " + target_id}, std::move(conversation));
  auto task_id = Types::Task_id::of_string(call.id);
  publish(E::Agent_handoff{agent.id, target_id, task_id ? *task_id : Types::Task_id::create()});
  // The target's prompt, with its tool block when tools are described
  // there rather than sent.
  auto prompt = Template::effective_system_prompt(*target, options_.run_id);
  std::string text = Types::prompt_text(prompt ? *prompt : target->system_prompt);
  if (mode_ == tool_mode::Synthesized && !target->tools.empty())
    text += "\n\n" + Tool_prompt::descriptors_to_prompt_text(target->tools);
  text += Invoke_context::appendix_text();
  // The conversation the target starts from. A carried conversation gets
  // the hand-off call's tool message first: services refuse a tool call
  // without its result.
  Types::conversation next;
  if (carry_context) {
    Types::conversation carried =
        add_tool_result_message(std::move(conversation), call, H::Handoff{target_id, true, std::nullopt});
    next.messages.reserve(carried.messages.size() + 1);
    next.messages.push_back(system_message(std::move(text)));
    for (auto& m : carried.messages)
      if (m.role != Types::message_role::System) next.messages.push_back(std::move(m));
    next.metadata = std::move(carried.metadata);
  } else {
    if (!task)
      return fail(error_category::Invalid_input{"Handoff with carry_context=false requires a task"},
                  std::move(conversation));
    next.messages.push_back(system_message(std::move(text)));
    next = add_user_feedback(std::move(next), *task);
  }
  // From now on the target's tools are the ones offered.
  if (mode_ == tool_mode::Native) tools_sent_ = target->tools;
  return round_next{std::move(next), std::move(target)};
}

}  // namespace vey::Engine::detail
