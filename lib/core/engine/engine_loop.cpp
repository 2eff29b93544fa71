// The agent loop: entry, one iteration's steps, model errors and the final
// answer.
#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/engine/cache_breakpoint.hpp"
#include "core/engine/context_manager.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_run.hpp"
#include "core/engine/template.hpp"
#include "core/engine/tool_prompt.hpp"
#include "core/types/message.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"

namespace vey::Engine {

namespace detail {

namespace {

using E = Types::event;
using Types::error_category;

// Drives an agent from the user's input to a final answer. `run` starts or resumes a conversation
// and `loop` then repeats limits, compression, hooks, cache marks and a model call, whose result
// goes to the tool batch, the handling of truncated answers, the final answer or the error path.
// Each of these answers either a loop_result, which ends the run, or a round_next, whose
// conversation and optional new agent feed the next iteration. The conversation is moved from step
// to step, while the offered tools and the retry counters live in Run.
tool_mode resolve_mode(tool_mode requested, const llm_service& service) {
  if (requested != tool_mode::Auto) return requested;
  // A service that leaves the query unset counts as supporting native tools.
  if (service.supports_native_tools && !service.supports_native_tools()) return tool_mode::Synthesized;
  return tool_mode::Native;
}

std::string text_or_none(const Types::message& m) {
  std::string text = Message::text_of_message(m);
  return text.empty() ? "<none>" : text;
}

void log_request(const agent_config& agent, const Types::conversation& conversation, std::int64_t iteration) {
  Log::info(fmt::format("[engine] LLM call iter={}: {} messages, agent={} model={}", iteration,
                        conversation.messages.size(), agent.id, agent.model.model_name));
  for (std::size_t k = 0; k < conversation.messages.size(); ++k) {
    const auto& m = conversation.messages[k];
    Log::debug(fmt::format("[engine]   msg[{}]: role={} content={}", k, name_of(Types::message_role_to_json(m.role)),
                           text_or_none(m)));
  }
}

void log_response(const Types::llm_response& r, std::int64_t iteration) {
  Log::info(fmt::format("[engine] LLM response iter={}: finish={} text_len={} tool_calls={}", iteration,
                        name_of(Types::finish_reason_to_json(r.finish_reason)), r.text ? r.text->size() : 0,
                        r.tool_calls ? std::to_string(r.tool_calls->size()) : "none"));
}

// A list that is present but empty counts as no calls.
bool has_tool_calls(const Types::llm_response& r) { return r.tool_calls && !r.tool_calls->empty(); }

// Whether the conversation already ends with `r` as the finish step would
// append it.
bool ends_with_answer(const Types::conversation& conversation, const Types::llm_response& r) {
  if (conversation.messages.empty()) return false;
  const auto& last = conversation.messages.back();
  // An assistant message that carries tool calls is a step on the way, not an answer. An absent
  // response text compares as empty, so it matches a last message without text.
  return last.role == Types::message_role::Assistant && !(last.tool_calls && !last.tool_calls->empty()) &&
         !last.tool_call_id && Message::text_of_message(last) == r.text.value_or("");
}

}  // namespace

// Only these two categories are read; a Timeout, for instance, gives `otherwise`.
std::string message_or(const error_category& error, const std::string& otherwise) {
  if (auto* x = std::get_if<error_category::Invalid_input>(&error)) return x->message;
  if (auto* x = std::get_if<error_category::Internal>(&error)) return x->message;
  return otherwise;
}

// Takes the constructor name from a variant's JSON form, so ["Stop"] gives Stop; any other shape
// is dumped whole.
std::string name_of(const Json& form) {
  if (form.is_array() && form.size() > 0 && form.as_array()[0].is_string()) return form.as_array()[0].as_string();
  return form.dump();
}

Run::Run(const run_options& options, const Cancellation::token& token, const agent_config& agent,
         const llm_service& service, const Tool_registry& registry)
    : options_(options),
      token_(token),
      first_agent_(agent),
      service_(service),
      registry_(registry),
      start_time_(Clock::now()),
      mode_(resolve_mode(options.mode, service)) {
  // Must precede the two resolutions below, which read tools_sent_. In Synthesized mode the tools
  // are described in the system prompt instead.
  if (mode_ == tool_mode::Native) tools_sent_ = agent.tools;
  truncation_policy_ = resolve_on_max_tokens(tools_sent_, agent);
  chunk_limit_ = resolve_max_continuation_chunks(tools_sent_, agent);
  on_chunk_ = options.on_chunk;
  if (on_chunk_ && options.host_lock) {
    // The wrapper captures the lock handle and the callback by value, so it does not refer back to
    // `options`. Every chunk then reaches the host under the same lock as a synchronous approval
    // callback.
    on_chunk_ = [lock = options.host_lock, f = options.on_chunk](const Types::llm_response_chunk& chunk) {
      lock->run([&] { f(chunk); });
    };
  }
}

void Run::publish(Types::event e) {
  if (!options_.on_event) return;
  // Parallel tool calls publish from helper threads; the lock lets on_event see one event at a
  // time.
  std::lock_guard l(events_m_);
  options_.on_event(e);
}

// Answers an empty function when nobody listens. Otherwise the callback holds `this`, so it must
// not outlive the Run.
event_callback Run::event_sink() {
  if (!options_.on_event) return {};
  return [this](const Types::event& e) { publish(e); };
}

// --- Entry ------------------------------------------------------------------------

Types::conversation Run::start_conversation(const std::string& input) const {
  // A given conversation keeps its own system prompt: the agent's template is not rendered, and
  // only the appendix is renewed.
  if (options_.conversation) return resume_conversation(*options_.conversation, input);
  // 1-4. The system prompt: template or plain prompt, tool block, appendix.
  std::string tool_block;
  if (mode_ == tool_mode::Synthesized && !first_agent_.tools.empty())
    tool_block = "\n\n" + Tool_prompt::descriptors_to_prompt_text(first_agent_.tools);
  auto prompt = Template::effective_system_prompt(first_agent_, options_.run_id);
  if (!prompt) {
    Log::warn("Template render failed, falling back to plain system_prompt: " +
              message_or(prompt.error(), "render failed"));
  }
  // The appendix must stay last, since resume_conversation removes the old one only as a suffix.
  const std::string system_prompt = Types::prompt_text(prompt ? *prompt : first_agent_.system_prompt) + tool_block +
                                    Invoke_context::appendix_text();
  // A new conversation.
  Log::info(fmt::format("[engine] New conversation: system_prompt={} chars, user_message={} chars",
                        system_prompt.size(), input.size()));
  return make_conversation(system_prompt, input);
}

// The conversation's System messages trade the appendix they were built with
// for the current one, which the metadata then remembers.
Types::conversation Run::resume_conversation(const Types::conversation& previous, const std::string& input) const {
  Log::info(fmt::format("[engine] Resuming conversation: {} existing messages, appending user message ({} chars)",
                        previous.messages.size(), input.size()));
  const std::string appendix = Invoke_context::appendix_text();
  // Stays unset when the metadata has no such entry, or one that is empty or not a string; then
  // nothing is cut below.
  std::optional<std::string> old_appendix;
  for (const auto& [key, value] : previous.metadata) {
    if (key != Invoke_context::appendix_key) continue;
    if (value.is_string() && !value.as_string().empty()) old_appendix = value.as_string();
    break;
  }
  Types::conversation c;
  c.messages.reserve(previous.messages.size() + 1);
  for (const auto& m : previous.messages) {
    if (m.role != Types::message_role::System) {
      c.messages.push_back(m);
      continue;
    }
    std::string text = Message::text_of_message(m);
    // With the old appendix " Day 1", "Be brief. Day 1" is cut from 15 to 9 characters before the
    // new appendix is added. Without the cut, every resume would stack another appendix. A text
    // that does not end with the recorded one is kept whole.
    if (old_appendix && ends_with(text, *old_appendix)) text.resize(text.size() - old_appendix->size());
    text += appendix;
    // Starts from a copy so that the message's other fields survive; only its content is replaced.
    Types::message changed = m;
    changed.content_blocks = Message::content_of_string(std::move(text));
    c.messages.push_back(std::move(changed));
  }
  // Written even when empty, so that the next resume does not look for an appendix that is no
  // longer there. The copy below skips the old entry, which leaves one entry for the key.
  c.metadata.emplace_back(Invoke_context::appendix_key, Json(appendix));
  for (const auto& pair : previous.metadata)
    if (pair.first != Invoke_context::appendix_key) c.metadata.push_back(pair);
  Types::message user;
  user.role = Types::message_role::User;
  user.content_blocks = Message::content_of_string(input);
  c.messages.push_back(std::move(user));
  return c;
}

run_result Run::run(const std::string& input) {
  auto result = loop(first_agent_, start_conversation(input));
  if (!result) return std::unexpected(std::move(result.error()));
  // Finish: the conversation ends with the answer.
  loop_answer& a = *result;
  // Prevents the answer from appearing twice, either because the step that produced it has marked
  // it recorded or because the last message already says the same.
  if (!a.recorded && !ends_with_answer(a.conversation, a.response))
    a.conversation = add_assistant_message(std::move(a.conversation), a.response);
  return run_output{std::move(a.response), std::move(a.conversation)};
}

// --- One iteration ----------------------------------------------------------------

loop_result Run::loop(agent_config agent, Types::conversation conversation) {
  // Kept outside the loop because the limit may only grow. After a hand-off from an agent allowed
  // 10 iterations to one allowed 4 it stays 10; to one allowed 20 it becomes 20. The count i is
  // not reset, so all agents of a run share it.
  std::int64_t limit = 0;
  for (std::int64_t i = 0;; ++i) {
    // 1-3. Limits.
    const std::int64_t L = std::max(limit, agent.max_iterations);
    limit = L;
    // Measured from the construction of Run, across hand-offs. It is tested only between
    // iterations, so a model call or tool already under way is not cut short here.
    if (agent.max_execution_time && Clock::now() - start_time_ > *agent.max_execution_time)
      return fail(error_category::Timeout{}, std::move(conversation));
    // With L = 3 the rounds 0, 1 and 2 run and i = 3 ends the loop. Zero goes straight to the
    // limit handling.
    if (i >= L) return at_iteration_limit(agent, std::move(conversation));
    // Cancellation.
    Cancellation::check_cancel(token_);
    // 5-7. Compression, before_llm hooks, cache marks: kept in the history.
    conversation = compress_proactively(agent, std::move(conversation), i);
    // Hooks see the conversation after compression, and the cache marks come last so that they are
    // placed on the messages actually sent.
    conversation = apply_before_llm(agent.middleware, std::move(conversation));
    conversation = mark_cache(agent, std::move(conversation));
    // 8-9. The model call.
    log_request(agent, conversation, i);
    // The same id goes into the request and response events, so that a listener can pair them.
    const auto task_id = Types::Task_id::create();
    publish(E::Llm_request_sent{task_id, agent.model.model_name});
    auto answer = call_model(agent, conversation);
    round_outcome outcome;
    if (!answer) {
      // Model errors.
      outcome = on_model_error(agent, std::move(conversation), answer.error(), i);
    } else {
      // The answer.
      reactive_attempts_.store(0);
      publish(E::Llm_response_received{task_id, answer->usage});
      // Runs before synthesized calls are read, so a hook that changes the text also changes which
      // calls are found.
      Types::llm_response r = apply_after_llm(agent.middleware, std::move(*answer));
      if (mode_ == tool_mode::Synthesized) r = read_synthesized_calls(std::move(r));
      log_response(r, i);
      // Tool batch, truncated answer or final answer.
      if (has_tool_calls(r) && !agent.tools.empty()) {
        // Calls win over a Max_tokens finish, but only for an agent with tools; otherwise the
        // finish reason decides. The counter is cleared here and for final answers, so it can
        // carry over from one truncated answer to the next.
        unchanged_resends_ = 0;
        outcome = tool_batch(agent, r, std::move(conversation));
      } else if (r.finish_reason == Types::finish_reason::Max_tokens) {
        outcome = truncated(agent, r, std::move(conversation), task_id, i, L);
      } else {
        unchanged_resends_ = 0;
        outcome = final_answer(std::move(r), std::move(conversation));
      }
    }
    if (auto* done = std::get_if<loop_result>(&outcome)) return std::move(*done);
    auto& next = std::get<round_next>(outcome);
    conversation = std::move(next.conversation);
    // Set by a hand-off. From the next iteration on, the new agent's model, middleware and time
    // limit apply.
    if (next.agent) agent = std::move(*next.agent);
  }
}

Result<Types::llm_response> Run::call_model(const agent_config& agent, const Types::conversation& conversation) {
  // Passes tools_sent_ rather than the agent's own list, because in Synthesized mode the prompt
  // already describes the tools. An empty on_chunk_ selects the call without streaming.
  return run_llm_with_optional_streaming(service_, agent.model, tools_sent_, conversation, on_chunk_);
}

// One last call for a best answer, or the failure.
loop_result Run::at_iteration_limit(const agent_config& agent, Types::conversation conversation) {
  // Any other method makes one more model call below, beyond the iteration limit.
  if (agent.early_stopping_method == early_stopping_method::Fail)
    return fail(error_category::Internal{"Max iterations exceeded"}, std::move(conversation));
  // A copy: a failed call answers the conversation as it came.
  Types::conversation last =
      add_user_feedback(conversation, "Based on the work done so far, provide your best final answer.");
  last = mark_cache(agent, std::move(last));
  // Goes straight to the model: the before and after hooks are not applied, and tool calls in the
  // answer are not run.
  auto r = call_model(agent, last);
  // The model's own error is replaced, so the caller sees the limit as the cause.
  if (!r) return fail(error_category::Internal{"Max iterations exceeded"}, std::move(conversation));
  return loop_answer{std::move(*r), std::move(last)};
}

Types::conversation Run::compress_proactively(const agent_config& agent, Types::conversation conversation,
                                              std::int64_t iteration) {
  const auto& strategy = agent.context_strategy;
  const auto& threshold = agent.context_compression_threshold;
  const std::string& model_name = agent.model.model_name;
  const std::int64_t tokens_before = Context_manager::estimate_tokens(conversation);
  const auto messages_before = static_cast<std::int64_t>(conversation.messages.size());
  // The cooldown is given the distance in iterations: a last compression at 4 and a current
  // iteration of 6 give 2.
  const auto decision = Context_manager::should_compress(threshold, agent.compression_cooldown_messages, service_,
                                                         model_name, conversation, iteration - last_compression_.load(),
                                                         agent.context_window_override);
  // Published before the threshold is looked at, so a reason is reported on every path.
  if (decision.reason) publish(E::Context_compression_skipped{*decision.reason});
  if (!threshold) {
    // A strategy without a threshold applies at every iteration, quietly.
    if (strategy) {
      // Sends no Context_compressed event and leaves last_compression_ alone. A failed strategy
      // falls through to the unchanged conversation.
      if (auto c = Context_manager::apply_strategy(*strategy, conversation, &service_, event_sink())) return *c;
    }
    return conversation;
  }
  if (!decision.compress) return conversation;
  const std::int64_t window =
      Context_manager::resolve_context_window(service_, model_name, agent.context_window_override);
  const double t0 = Clock::now();
  auto compressed = strategy ? Context_manager::apply_strategy(*strategy, conversation, &service_, event_sink())
                             : Context_manager::apply_default_summarize(service_, agent.model, window, event_sink(),
                                                                        conversation);
  // A failure is not fatal here. Because last_compression_ is not moved, it starts no new
  // cooldown.
  if (!compressed) return conversation;
  // Names for the event what was applied. Without a strategy this is a summary to an eighth of the
  // window, so 128000 gives 16000 unless the minimum target is larger.
  const Types::context_strategy used =
      strategy ? *strategy
               : Types::context_strategy::Summarize{std::max(Context_manager::kMinSummarizeTarget, window / 8),
                                                     agent.model};
  publish(E::Context_compressed{*threshold, tokens_before, Context_manager::estimate_tokens(*compressed),
                                messages_before, static_cast<std::int64_t>(compressed->messages.size()), used,
                                static_cast<std::int64_t>((Clock::now() - t0) * 1000)});
  last_compression_.store(iteration);
  return std::move(*compressed);
}

// Tries the agent's strategy first, then the default summary if a threshold is set, and otherwise
// plain truncation, so that an agent with no compression settings can still recover from an
// overflow.
Types::conversation Run::compress_reactively(const agent_config& agent, Types::conversation conversation) {
  Result<Types::conversation> c;
  if (agent.context_strategy) {
    c = Context_manager::apply_strategy(*agent.context_strategy, conversation, &service_, event_sink());
  } else if (agent.context_compression_threshold) {
    const std::int64_t window = Context_manager::resolve_context_window(service_, agent.model.model_name,
                                                                        agent.context_window_override);
    c = Context_manager::apply_default_summarize(service_, agent.model, window, event_sink(), conversation);
  } else {
    c = Context_manager::truncate_conversation(true, 2, 8000, conversation);
  }
  // If compression fails, the same conversation is sent again; the attempt limit in on_model_error
  // keeps this from repeating without end.
  return c ? std::move(*c) : std::move(conversation);
}

Types::conversation Run::mark_cache(const agent_config& agent, Types::conversation conversation) {
  const auto* cached = std::get_if<Types::cache_strategy::With_cache_of>(&agent.cache_strategy);
  if (!cached) return conversation;
  auto candidates = build_breakpoint_candidates(cached->ttl, tools_sent_, conversation);
  auto plan = Cache_breakpoint::plan_breakpoints(std::nullopt, service_, candidates);
  // A dropped breakpoint is only reported; the model call goes ahead with those that were kept.
  for (const auto& [candidate, reason] : plan.dropped) publish(E::Cache_breakpoint_dropped{candidate.location, reason});
  return apply_breakpoints(cached->ttl, plan.kept, conversation);
}

round_outcome Run::on_model_error(const agent_config& agent, Types::conversation conversation,
                                  const error_category& error, std::int64_t iteration) {
  if (std::holds_alternative<engine_error_class::Context_length_exceeded>(classify_engine_error(error))) {
    // fetch_add answers the old value, so overflows in a row count 1, 2, 3: two are retried and
    // the third fails. The loop resets the counter after any successful call.
    const std::int64_t attempts = reactive_attempts_.fetch_add(1) + 1;
    if (attempts > 2)
      return fail(error_category::Internal{"Context length exceeded after compression attempts"},
                  std::move(conversation));
    Log::warn(fmt::format("[engine] Context length exceeded (reactive attempt {}/2), applying context strategy",
                          attempts));
    Types::conversation compressed = compress_reactively(agent, std::move(conversation));
    // Restarts the proactive cooldown as well, even when the conversation came back unchanged.
    last_compression_.store(iteration);
    return round_next{std::move(compressed)};
  }
  using H = Types::handler_result;
  // The decision supplied at the end of the chain is an error that is not retryable, so a retry
  // has to come from middleware.
  const H decision = apply_on_error(agent.middleware, conversation, error, [](const error_category& e) -> H {
    return H::Error{e, "LLM error", false, {}};
  });
  // Sends the same conversation again. The retry uses up an iteration, so max_iterations bounds a
  // middleware that keeps asking for one.
  if (const auto* retry = std::get_if<H::Error>(&decision); retry && retry->retryable)
    return round_next{std::move(conversation)};
  if (std::holds_alternative<H::Handoff>(decision))
    return fail(error_category::Internal{"Handoff reached retry path"}, std::move(conversation));
  // Any other decision, a Success included, ends the run with the model's original error, not with
  // what the middleware answered.
  return fail(error, std::move(conversation));
}

// Synthesized mode: tool calls written into the answer's text.
Types::llm_response Run::read_synthesized_calls(Types::llm_response response) const {
  // Calls the service returned in structured form take precedence; the text is then not searched.
  if (has_tool_calls(response)) return response;
  auto calls = Tool_prompt::parse_tool_calls_from_text(response.text.value_or(""));
  if (calls.empty()) return response;
  response.tool_calls = std::move(calls);
  // Only Stop is rewritten. A Max_tokens reason stays, yet the loop still runs the calls because
  // it tests for them first. The text itself is left as it was.
  if (response.finish_reason == Types::finish_reason::Stop) response.finish_reason = Types::finish_reason::Tool_calls;
  return response;
}

// Follow-ups queued by now go round again; otherwise the run ends here.
round_outcome Run::final_answer(Types::llm_response response, Types::conversation conversation) {
  if (options_.follow_up_queue && options_.follow_up_queue->has_items())
    return round_next{drain_follow_ups(std::move(conversation))};
  // The answer is not yet in the conversation; `run` appends it.
  return loop_answer{std::move(response), std::move(conversation)};
}

}  // namespace detail

// Shared ownership keeps copies of the exception cheap, as the conversation inside is not copied
// again. The text reads info_, so info_ must be initialized before what_, which depends on their
// declaration order in the class.
Approval_pending::Approval_pending(info pending)
    : info_(std::make_shared<const info>(std::move(pending))),
      what_(std::make_shared<const std::string>("approval pending for tool " + info_->tool_name)) {}

// The pointer stays valid as long as some copy of the exception holds the string.
const char* Approval_pending::what() const noexcept { return what_->c_str(); }

// Each call gets a fresh Run, so the clock and the counters start anew. Nothing is caught here: an
// Approval_pending thrown in a tool batch reaches the caller as an exception, not as a run_result.
run_result run_agent(const run_options& options, const Cancellation::token& token, const agent_config& agent,
                     const std::string& input, const llm_service& service, const Tool_registry& registry) {
  detail::Run run(options, token, agent, service, registry);
  return run.run(input);
}

}  // namespace vey::Engine
