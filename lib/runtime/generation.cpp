// Plain generation, structured invocation, embeddings and retrieval.
#include <fmt/format.h>

#include "core/engine/generate.hpp"
#include "core/engine/structured.hpp"
#include "core/engine/tool_execution.hpp"
#include "runtime/invoke_steps.hpp"
#include "runtime/runtime.hpp"
#include "core/types/ids.hpp"

namespace vey::Runtime {

using Types::error_category;

// ---------------------------------------------------------------------------
// Plain generation

namespace {

// Runs one tool-free generation for an agent config that invoke_generate has already adjusted. The
// provider lookup comes before any scope is opened, so a runtime with no default provider fails at
// once; that failure is still recorded as an LLM error, like a failed run.
std::expected<Types::generate_result, invoke_failure> generate_with(t& rt, const Engine::agent_config& agent,
                                                                    const std::string& input,
                                                                    const generate_options& options,
                                                                    const std::string& session_id) {
  auto service = Provider_registry::get_default(*rt.providers);
  if (!service) {
    error_category none = error_category::Invalid_input{"No default LLM provider configured."};
    record_llm_error(rt, none);
    return std::unexpected(detail::failure(std::move(none)));
  }
  // The run gets its own scope under the runtime's cancellation root, and the token below is tied
  // to that scope. The lambda captures by reference, so it relies on the service and the arguments
  // outliving this call.
  return Scope::run(rt.cancellation_root.token(), [&](Scope& run_scope) -> std::expected<Types::generate_result, invoke_failure> {
    const auto token = Cancellation::create_token(run_scope);
    // Events go to the runtime's publisher as well as the caller. Chunks are wrapped to run under
    // the host lock here, because these options are given no lock of their own, unlike the run
    // options of an agent run.
    Generate::options o{
        .session_id = session_id,
        .max_tokens = options.max_tokens,
        .total_timeout = options.timeout,
        .on_event = detail::combined_event(rt, options.on_event),
        .on_chunk = detail::locked_chunk_callback(rt, options.on_chunk),
    };
    auto run = Generate::run(o, agent, input, token, *service);
    if (!run) {
      record_llm_error(rt, run.error().error);
      // A failed run also carries a conversation, and it is stored before the error is moved out
      // on the next line. Swapping the two would store a moved-from value.
      if (options.keep_conversation) set(rt, run.error().conversation);
      return std::unexpected(std::move(run.error()));
    }
    record_llm_success(rt);
    if (options.keep_conversation) set(rt, run->conversation);
    // The outcome of saving is dropped on purpose through the void cast: a generation that
    // succeeded is answered as a success whether or not its conversation was saved.
    if (options.save_conversation) (void)save_conversation(rt, run->conversation);
    return std::move(run->result);
  });
}

}  // namespace

// Checks the agent, applies the active skills, then runs generate_with inside an invocation
// context. The session id is the runtime's lasting one, made on first use, so repeated calls share
// a session; invoke_structured makes a new id each time instead.
std::expected<Types::generate_result, invoke_failure> invoke_generate(t& rt, const std::string& agent_id,
                                                                      const std::string& input,
                                                                      generate_options options) {
  const std::string session_id = detail::ensure_session_id(rt);
  rt.services.events.set_session_id(session_id);
  auto agent = Types::htbl_get(rt.agents, agent_id);
  if (!agent) return std::unexpected(detail::failure(error_category::Invalid_input{"Unknown agent: " + agent_id}));
  // Generate mode has no tool loop, so an agent that declares tools is refused here instead of
  // running with them ignored. The check looks at the agent as registered, before skills are
  // applied.
  if (!agent->tools.empty())
    return std::unexpected(detail::failure(error_category::Invalid_input{
        fmt::format("Agent '{}' has tools but generate mode requires tools=[]", agent_id)}));

  // No user skills are passed and announce is false, so skills count only as far as the input
  // activates them, and no Skill_activated events are published. A Cache_invalidated_by_skill
  // event can still go out.
  auto config = detail::apply_skill_effects(rt, std::move(*agent), {}, input, false);
  auto context = Invoke_context::create({
      .session_id = session_id,
      .metrics = Metrics::empty(),
      .system_prompt_appendix = options.system_prompt_appendix,
  });
  // The fold has to be built before the next statement moves the context away, since it reads
  // context.metrics. It stays in scope until the invocation has returned.
  detail::metrics_fold fold(rt, context.metrics);
  return Invoke_context::with_context(std::move(context),
                                      [&] { return generate_with(rt, config, input, options, session_id); });
}

// ---------------------------------------------------------------------------
// Structured invocation

namespace {

using structured_result = std::expected<Engine::structured_output, invoke_failure>;

// Picks between two structured paths that share the same options: a direct one for agents without
// tools and a full agent run for agents with them. The middleware hooks capture the agent by
// reference, so it must stay alive until the run returns.
structured_result run_structured_with(t& rt, const Engine::agent_config& agent, const std::string& input,
                                      const Json& schema, const structured_invoke_options& options,
                                      const Cancellation::token& token, const Engine::llm_service& service) {
  Engine::structured_options o{
      .retry_limit = options.retry_limit,
      .before_call = [&agent](const Types::conversation& c) -> std::optional<Types::conversation> {
        return Engine::apply_before_llm(agent.middleware, c);
      },
      .after_call = [&agent](const Types::llm_response& r) -> std::optional<Types::llm_response> {
        return Engine::apply_after_llm(agent.middleware, r);
      },
      .on_failure = options.on_failure,
      .conversation = options.conversation,
  };
  // Without tools there is nothing to execute, so no registry is built and the run options below
  // are skipped. That includes on_event, which is read only on the path with tools.
  if (agent.tools.empty()) return Engine::run_structured(o, schema, service, token, agent, input);

  Engine::run_options run;
  run.tool_semaphore = rt.task_semaphore;
  run.parallel_tool_execution = rt.parallel_tool_execution;
  run.on_event = detail::combined_event(rt, options.on_event);
  run.conversation = options.conversation;
  run.network = rt.network;
  run.host_lock = rt.host_lock;
  // The registry is owned by this frame and passed by reference, so it lives exactly as long as
  // the agent run that uses it. It is built for the runtime's own workspace.
  auto registry = per_call_registry(rt, rt.workspace);
  return Engine::run_agent_structured(o, run, schema, service, token, agent, input, *registry);
}

void report_structured(t& rt, std::int64_t attempts, bool valid) {
  rt.publish(Types::event::Structured_output_completed{
      .attempts = attempts, .schema_valid = valid, .task_id = Types::Task_id::create()});
}

}  // namespace

// Runs an agent whose answer must fit a JSON schema. An unknown agent or a missing provider
// returns before the run starts, so neither is recorded as an LLM error nor reported as a
// completed structured output; from then on, both outcomes are recorded and reported.
structured_result invoke_structured(t& rt, const std::string& agent_id, const std::string& input, const Json& schema,
                                    structured_invoke_options options) {
  const std::string session_id = Types::Session_id::to_string(Types::Session_id::create());
  rt.services.events.set_session_id(session_id);
  auto context = Invoke_context::create({
      .session_id = session_id,
      .metrics = Metrics::empty(),
      .system_prompt_appendix = options.system_prompt_appendix,
  });
  // As in invoke_generate, the metrics are read before the context is moved into with_context.
  detail::metrics_fold fold(rt, context.metrics);
  return Invoke_context::with_context(std::move(context), [&]() -> structured_result {
    auto agent = Types::htbl_get(rt.agents, agent_id);
    if (!agent) return std::unexpected(detail::failure(error_category::Invalid_input{"Agent not found: " + agent_id}));
    auto service = Provider_registry::get_default(*rt.providers);
    if (!service)
      return std::unexpected(detail::failure(error_category::Invalid_input{
          "No default LLM provider configured. Register one via Runtime.register_llm_provider or configure "
          "llm_providers."}));

    return Scope::run(rt.cancellation_root.token(), [&](Scope& run_scope) -> structured_result {
      // A caller's token replaces the run scope's own, so cancelling is then in the caller's
      // hands.
      const auto token = options.cancel ? *options.cancel : Cancellation::create_token(run_scope);
      auto result = run_structured_with(rt, *agent, input, schema, options, token, *service);
      if (!result) {
        record_llm_error(rt, result.error().error);
        // The failure event carries the configured retry_limit as its attempts, while the success
        // event below carries the number found in the result.
        report_structured(rt, options.retry_limit, false);
        return result;
      }
      record_llm_success(rt);
      report_structured(rt, result->attempts, true);
      return result;
    });
  });
}

// ---------------------------------------------------------------------------
// Embeddings and retrieval

Result<std::vector<std::vector<double>>> embed(t& rt, const std::vector<std::string>& texts) {
  // The embedding service is optional, so a runtime without one answers an error here instead of
  // dereferencing an empty pointer.
  if (!rt.services.embed) return std::unexpected(error_category::Internal{"Embeddings not initialized"});
  return rt.services.embed->embed(texts);
}

namespace {

// Both the plain and the augmented path end here. The conversation is kept in the runtime but not
// saved, and of a failed invocation only the error is passed on, without its conversation.
Result<rag_success> invoke_for_rag(t& rt, const std::string& agent_id, const std::string& prompt,
                                   std::vector<std::string> document_ids) {
  auto invoked = invoke(rt, agent_id, prompt, {.keep_conversation = true, .save_conversation = false});
  if (!invoked) return std::unexpected(std::move(invoked.error().error));
  return rag_success{.invocation = std::move(*invoked), .document_ids = std::move(document_ids)};
}

}  // namespace

// Looks up documents close to the query and puts them in front of it. With no store, or no hits,
// the query goes to the agent unchanged with an empty id list; a failed embedding or search ends
// the call instead of falling back to the bare query.
Result<rag_success> invoke_with_rag(t& rt, const std::string& agent_id, const std::string& query,
                                    std::int64_t top_k, std::shared_ptr<Vector_store::t> vector_store) {
  auto store = vector_store ? std::move(vector_store) : rt.vector_store;
  if (!store) return invoke_for_rag(rt, agent_id, query, {});

  auto vectors = embed(rt, {query});
  if (!vectors) return std::unexpected(std::move(vectors.error()));
  // The query was sent as a list of one, so the first vector belongs to it. This check must
  // precede front(), which is undefined on an empty vector.
  if (vectors->empty()) return std::unexpected(error_category::Internal{"embed returned empty list"});
  auto hits = Vector_store::search(*store, vectors->front(), top_k);
  if (!hits) return std::unexpected(std::move(hits.error()));
  if (hits->empty()) return invoke_for_rag(rt, agent_id, query, {});

  std::string context;
  context.reserve(1024);
  std::vector<std::string> ids;
  for (const auto& hit : *hits) {
    // An id is added only after its content, so ids is empty just for the first hit and the
    // separator lands between documents only. Contents A and B give "A", blank line, "B", and the
    // prompt becomes "Context:", that text, a blank line and "Question:" with the query.
    if (!ids.empty()) context += "\n\n";
    context += hit.document.content;
    ids.push_back(hit.document.id);
  }
  return invoke_for_rag(rt, agent_id, fmt::format("Context:\n{}\n\nQuestion: {}", context, query), std::move(ids));
}

}  // namespace vey::Runtime
