// Invocation of an agent with provider fallback and approval pauses, and the
// tool registry of one call.
#include <fmt/format.h>

#include <algorithm>

#include "runtime/invoke_steps.hpp"
#include "runtime/runtime.hpp"
#include "core/types/ids.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace vey::Runtime {

using Types::error_category;

// ---------------------------------------------------------------------------
// Shared steps

namespace detail {

// The test and the creation happen inside one update of the stored value, and the value is
// returned from there too. Once set, the id is returned unchanged by later calls.
std::string ensure_session_id(t& rt) {
  return rt.session_id.update([](std::optional<std::string>& current) {
    if (!current) current = Types::Session_id::to_string(Types::Session_id::create());
    return *current;
  });
}

// Publishes to the runtime first and then calls the caller's handler, if there is one. The
// publisher is captured by value, so the returned callback does not hold a reference to the
// runtime.
Engine::event_callback combined_event(t& rt, Engine::event_callback on_event) {
  return [publish = rt.publish, on_event = std::move(on_event)](const Types::event& event) {
    publish(event);
    if (on_event) on_event(event);
  };
}

Engine::chunk_callback locked_chunk_callback(t& rt, Engine::chunk_callback on_chunk) {
  // An empty callback is handed back as it is. Wrapping it would produce a callback that looks
  // set, and the first chunk would then call an empty target.
  if (!on_chunk) return on_chunk;
  return [lock = rt.host_lock, on_chunk = std::move(on_chunk)](const Types::llm_response_chunk& chunk) {
    lock->run([&] { on_chunk(chunk); });
  };
}

namespace {

// Names the skill for the cache event, which has room for one id: none gives "unknown", a single
// id gives itself, and three ids give "composite:3".
std::string invalidating_skill(const std::vector<std::string>& ids) {
  if (ids.empty()) return "unknown";
  if (ids.size() == 1) return ids.front();
  return fmt::format("composite:{}", ids.size());
}

}  // namespace

// Works on its own copy of the config and returns the changed one. Effects and ids are computed
// from the same skills and input, so the announced ids match the effects applied.
Engine::agent_config apply_skill_effects(t& rt, Engine::agent_config agent, const std::vector<std::string>& user_skills,
                                         const std::string& input, bool announce) {
  auto effects = compute_active_skill_effects(rt, user_skills, input);
  auto ids = get_active_skill_ids(rt, user_skills, input);
  if (announce)
    for (const auto& id : ids) rt.publish(Types::event::Skill_activated{.skill_id = id});
  auto composed = compose_skill_effects(effects);
  // The count must be taken before the agent is moved into the next call.
  const auto before = static_cast<std::int64_t>(agent.tools.size());
  agent = apply_skill_effect_to_config(composed, std::move(agent));
  const auto after = static_cast<std::int64_t>(agent.tools.size());
  // A change is judged by the number of tools or by an override of the system prompt. The token
  // estimate is 100 for each tool removed: going from 10 tools to 7 gives 300, while going from 7
  // to 10 gives -300, which is raised to 0.
  if (!effects.empty() && (before != after || composed.system_prompt_override))
    rt.publish(Types::event::Cache_invalidated_by_skill{
        .skill_id = invalidating_skill(ids),
        .before_tool_count = before,
        .after_tool_count = after,
        .estimated_wasted_tokens = std::max<std::int64_t>(0, (before - after) * 100),
    });
  return agent;
}

invoke_failure failure(error_category error, Types::conversation conversation) {
  return invoke_failure{std::move(error), std::move(conversation)};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tool registry of one call

std::unique_ptr<Tool_registry> per_call_registry(t& rt, const Workspace::t& workspace) {
  auto registry = std::make_unique<Tool_registry>();
  Tool_registry::copy_all(rt.tool_registry, *registry);
  if (auto rebuild = rt.file_tools_rebuild.get())
    for (auto& [name, handler] : rebuild(workspace)) registry->replace(name, std::move(handler));
  if (auto build = rt.bash_tool_builder.get()) registry->replace("bash", build(rt, workspace));
  if (auto memory = rt.memory_tools.get())
    for (auto& [name, handler] : *memory) registry->replace(name, std::move(handler));
  return registry;
}

void register_file_tools_rebuild(t& rt, file_tools_builder rebuild) { rt.file_tools_rebuild.set(std::move(rebuild)); }

// ---------------------------------------------------------------------------
// Invocation

namespace {

// What every provider attempt of one invocation shares.
struct attempt {
  // Every member is a reference, several of them to locals of invoke_body. An attempt must
  // therefore not be stored or handed to a thread that outlives that call.
  t& rt;
  const std::string& input;
  const invoke_options& options;
  const Workspace::t& workspace;
  const Invoke_context& context;
  const Cancellation::token& token;
  const Engine::agent_config& agent;
};

// The backups of the fallback policy after the registry's default.
std::vector<std::string> provider_order(t& rt) {
  // Ordered gives its whole list, Tagged gives primary then backup, and any other policy gives no
  // backups, which leaves just the default provider.
  std::vector<std::string> backups = std::visit(
      [](const auto& p) -> std::vector<std::string> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Types::fallback_policy::Ordered>)
          return p.ids;
        else if constexpr (std::is_same_v<P, Types::fallback_policy::Tagged>)
          return {p.primary, p.backup};
        else
          return {};
      },
      rt.fallback_policy.get());
  auto first = Provider_registry::default_id(*rt.providers);
  // Without a registry default, the policy's own list is used as it stands, and may be empty.
  if (!first) return backups;
  std::vector<std::string> order{*first};
  // The default is left out of the backups so that it is not tried twice. With default b and
  // backups a, b, c the order is b, a, c.
  std::copy_if(backups.begin(), backups.end(), std::back_inserter(order),
               [&](const std::string& id) { return id != *first; });
  return order;
}

// Shapes a pause like an ordinary finished answer: finish reason Stop and no tool calls, so a
// caller that only reads the text sees why the run halted. The run_id in the text is the persisted
// id, the same one found in the pause field. The expiry is printed without decimals.
Types::llm_response pause_response(const Engine::Approval_pending::info& pending, const std::string& persist_id,
                                   const std::string& model) {
  return Types::llm_response{
      .text = fmt::format("Approval required for tool {} \u2014 awaiting decision (run_id={}, expires_at={:.0f})",
                          pending.tool_name, persist_id, pending.expires_at),
      .reasoning_content = std::nullopt,
      .tool_calls = std::nullopt,
      .finish_reason = Types::finish_reason::Stop,
      .usage = {},
      .model = model,
  };
}

// The run stopped for an approval decided later: store what resuming needs
// and answer the pause.
invoke_success pause(const attempt& a, const Engine::Approval_pending::info& pending) {
  // A new id is made for the stored approval, and it is the one the caller receives. The engine's
  // own run id is kept separately in the payload as runtime_run_id.
  const std::string persist_id = Types::Session_id::to_string(Types::Session_id::create());
  const double now = Clock::now();
  Json payload = Json::object({
      {"persist_id", persist_id},
      {"runtime_run_id", pending.run_id},
      {"agent_id", pending.agent_id},
      {"tool_name", pending.tool_name},
      {"tool_input", pending.tool_input},
      {"conv_snapshot", Types::conversation_to_json(pending.conversation)},
      {"engine_pending_payload", pending.payload},
      {"expires_at", pending.expires_at},
      {"created_at", now},
  });
  // A failed save is logged and does not stop the pause from being returned. The error text is the
  // only sign of it, since the caller's answer looks the same either way.
  if (auto saved = a.rt.services.persistence.save_pending_approval(persist_id, pending.agent_id, payload,
                                                                   pending.expires_at);
      !saved)
    Log::error(fmt::format("[invoke] save_pending_approval failed (run_id={} agent={} tool={}): {}", persist_id,
                           pending.agent_id, pending.tool_name, string_of_error_category(saved.error())));
  a.rt.publish(Types::event::Approval_requested{
      .prompt = fmt::format("Approval required for tool {} on agent {}", pending.tool_name, pending.agent_id),
      .allowed_roles = {},
  });
  if (a.options.keep_conversation) set(a.rt, pending.conversation);
  return invoke_success{
      .response = pause_response(pending, persist_id, a.agent.model.model_name),
      .conversation = pending.conversation,
      .pause = approval_pause{.run_id = persist_id,
                              .agent_id = pending.agent_id,
                              .tool_name = pending.tool_name,
                              .expires_at = pending.expires_at},
  };
}

// Gathers the engine's options from three places: the runtime (limits, lock, network), the
// invocation context (queues and hooks) and the caller's options (callbacks, conversation,
// handoff). It is called again for each provider attempt, so every attempt starts from the same
// conversation.
Engine::run_options run_options_of(const attempt& a) {
  t& rt = a.rt;
  Engine::run_options o;
  o.run_id = rt.runtime_run_id;
  o.steering_queue = a.context.steering_queue;
  o.follow_up_queue = a.context.follow_up_queue;
  o.tool_call_hooks = a.context.tool_call_hooks;
  o.tool_semaphore = rt.task_semaphore;
  o.parallel_tool_execution = rt.parallel_tool_execution;
  o.on_tool_progress = [publish = rt.publish](std::string_view message) {
    publish(Types::event::Tool_progress{
        .task_id = Types::Task_id::create(), .tool_name = "<engine>", .message = std::string(message)});
  };
  o.on_event = detail::combined_event(rt, a.options.on_event);
  // The chunk callback is passed without the locking wrapper that generate_with uses; the host
  // lock itself is handed over further down.
  o.on_chunk = a.options.on_chunk;
  o.conversation = a.options.conversation;
  // This captures the runtime by reference, so the options must not outlive it. Looking agents up
  // at call time lets a handoff find what is registered at that moment.
  o.find_agent = [&rt](const std::string& id) { return Types::htbl_get(rt.agents, id); };
  o.enable_handoff = a.options.enable_handoff;
  o.network = rt.network;
  o.host_lock = rt.host_lock;
  return o;
}

// One agent run on one provider.
invoke_result try_with_provider(const attempt& a, const Engine::llm_service& service) {
  // Each attempt gets a new registry, so nothing a failed provider's run did to its registry
  // carries over to the next.
  auto registry = per_call_registry(a.rt, a.workspace);
  try {
    auto run = Engine::run_agent(run_options_of(a), a.token, a.agent, a.input, service, *registry);
    if (!run) return std::unexpected(std::move(run.error()));
    return invoke_success{
        .response = std::move(run->response), .conversation = std::move(run->conversation), .pause = std::nullopt};
  } catch (const Engine::Approval_pending& pending) {
    // The engine signals a pending approval by throwing. It is turned into a success here, so
    // try_providers neither falls back to another provider nor records an LLM error for it.
    return pause(a, pending.pending());
  }
}

// Tries the providers in order until one succeeds or fails in a way that another provider would
// not help. With order a, b: a timeout on a publishes a fallback from a to b and moves on; a
// timeout on b is returned, because no provider is left.
invoke_result try_providers(const attempt& a, const std::vector<std::string>& order) {
  t& rt = a.rt;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto service = Provider_registry::get(*rt.providers, order[i]);
    // An id with no registered service is passed over without an event or a recorded error.
    if (!service) continue;
    auto result = try_with_provider(a, *service);
    if (result) {
      record_llm_success(rt);
      if (a.options.keep_conversation) set(rt, result->conversation);
      if (a.options.save_conversation) (void)save_conversation(rt, result->conversation);
      return result;
    }
    const auto& error = result.error().error;
    record_llm_error(rt, error);
    // The bound check comes before order[i + 1] is read for the event, so the last provider never
    // reads past the end.
    if (should_fallback(error) && i + 1 < order.size()) {
      rt.publish(Types::event::Provider_fallback_attempted{.from_provider = order[i], .to_provider = order[i + 1]});
      continue;
    }
    // Only the error that is returned leaves its conversation in the runtime; those of attempts
    // that fell back are dropped.
    if (a.options.keep_conversation) set(rt, result.error().conversation);
    return result;
  }
  // Reached when the loop ends without an answer, for instance when the order is empty.
  error_category none = error_category::Invalid_input{"No default LLM provider configured."};
  record_llm_error(rt, none);
  return std::unexpected(detail::failure(std::move(none)));
}

// Used when the caller brings no context. Skills given in the options replace the runtime's
// activated skills instead of adding to them, so an empty list switches them off for this call.
// The queues are null; a caller that wants to steer the run passes its own context.
Invoke_context fresh_context(t& rt, const invoke_options& options) {
  return Invoke_context::create({
      .session_id = detail::ensure_session_id(rt),
      .metrics = Metrics::empty(),
      .user_skills = options.user_activated_skills ? *options.user_activated_skills : rt.user_activated_skills.get(),
      .tool_call_hooks = rt.tool_call_hooks.get(),
      .steering_queue = nullptr,
      .follow_up_queue = nullptr,
      .system_prompt_appendix = options.system_prompt_appendix,
  });
}

Engine::agent_config with_description_overrides(t& rt, Engine::agent_config agent) {
  auto overrides = rt.tool_description_overrides.get();
  if (overrides.empty()) return agent;
  for (auto& tool : agent.tools) {
    // Overrides are matched by tool name and the first match wins. An override for a tool the
    // agent lacks has no effect.
    auto it = std::find_if(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == tool.name; });
    if (it != overrides.end()) tool.description = it->second;
  }
  return agent;
}

// Must run inside Invoke_context::with_context, because it takes the context from get_current and
// dereferences it directly. An unknown agent returns before the run's scope is opened.
invoke_result invoke_body(t& rt, const std::string& agent_id, const std::string& input, const invoke_options& options,
                          const Workspace::t& workspace) {
  const auto context = Invoke_context::get_current();
  detail::metrics_fold fold(rt, context->metrics);
  auto agent = Types::htbl_get(rt.agents, agent_id);
  if (!agent) return std::unexpected(detail::failure(error_category::Invalid_input{"Agent not found: " + agent_id}));

  // The run has a scope of its own, a child of the runtime's: the threads it
  // starts end with it, and its failure never reaches the runtime's daemons.
  return Scope::run(rt.cancellation_root.token(), [&](Scope& run_scope) {
    // If the stop was requested already, the callback runs at once, inside this constructor. Its
    // destructor unregisters it and waits for a callback running on another thread, so the
    // reference to run_scope stays valid while it is used.
    std::stop_callback stop_with_caller(options.stop,
                                        [&run_scope] { run_scope.fail(std::make_exception_ptr(Cancelled())); });
    const auto token = options.cancel ? *options.cancel : Cancellation::create_token(run_scope);
    // Skills come first because they can change the tool list; the description overrides then
    // apply to the final tools and have the last word on their text.
    auto config = detail::apply_skill_effects(rt, std::move(*agent), context->user_skills, input, true);
    config = with_description_overrides(rt, std::move(config));
    attempt a{rt, input, options, workspace, *context, token, config};
    return try_providers(a, provider_order(rt));
  });
}

}  // namespace

// Picks the errors worth another provider: a timeout, a rate limit or an external failure.
// Anything else, such as invalid input, is returned by try_providers straight away.
bool should_fallback(const error_category& error) {
  return std::holds_alternative<error_category::Timeout>(error) ||
         std::holds_alternative<error_category::Rate_limited>(error) ||
         std::holds_alternative<error_category::External_failure>(error);
}

invoke_result invoke(t& rt, const std::string& agent_id, const std::string& input, invoke_options options) {
  const Workspace::t workspace = options.workspace ? *options.workspace : rt.workspace;
  // A supplied context is used as it is. The skills and the system prompt appendix in the options
  // are read only by fresh_context, so they do not alter a context the caller built.
  Invoke_context context = options.context ? *options.context : fresh_context(rt, options);
  // The session id must be read before the context is moved on the next line.
  rt.services.events.set_session_id(context.session_id);
  return Invoke_context::with_context(std::move(context),
                                      [&] { return invoke_body(rt, agent_id, input, options, workspace); });
}

// Starts invoke on a thread of its own and returns a handle with the promise, the run's token and
// a status. It returns only once the token exists, not once the run is finished.
invoke_handle<invoke_success> invoke_async(t& rt, const std::string& agent_id, const std::string& input,
                                           invoke_options options) {
  // The shared pointer keeps the runtime alive while the thread runs. It requires the runtime to
  // be owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = rt.shared_from_this();
  auto status = std::make_shared<std::atomic<invoke_status>>(invoke_status::Running);
  Promise<Cancellation::token> started;
  // These two override whatever the caller asked for.
  options.keep_conversation = true;
  options.save_conversation = false;
  // The thread opens the run's own scope and makes the run's token there, so
  // that the handle can cancel it and its tool threads stay out of the
  // runtime's scope.
  auto promise = fork_promise(rt.cancellation_root, [self, status, started, agent_id, input,
                                                     options = std::move(options)]() mutable -> invoke_result {
    try {
      return Scope::run(self->cancellation_root.token(), [&](Scope& run_scope) {
        // The token is written back into the options so that invoke_body uses this one instead of
        // making another; cancelling through the handle then reaches the actual run.
        options.cancel = options.cancel ? *options.cancel : Cancellation::create_token(run_scope);
        // Resolved before invoke begins, since the caller is blocked on it in the return statement
        // below. Resolving it later would make the call wait for the whole run.
        started.resolve(*options.cancel);
        auto result = invoke(*self, agent_id, input, options);
        vey::detail::mark_done(*status);
        return result;
      });
    } catch (...) {
      // As fork_invoke: absorbs Cancelled by design (the invocation answers a
      // Timeout); Stream_cancelled is rethrown inside and rejects the promise.
      started.reject(std::current_exception());
      return std::unexpected(vey::detail::failure_of_exception(std::current_exception(), *status));
    }
  });
  return invoke_handle<invoke_success>{std::move(promise), started.await(std::stop_token{}), std::move(status)};
}

}  // namespace vey::Runtime
